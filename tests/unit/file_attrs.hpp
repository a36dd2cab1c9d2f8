#pragma once
// File attributes that tests set or check, the same way on Linux and
// Windows: modification times in whole seconds since 1970, and permission
// bits, which only Linux files carry.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace velmio::testfiles {

#ifdef _WIN32
inline constexpr bool kFilesHaveModes = false;
#else
inline constexpr bool kFilesHaveModes = true;
#endif

// The permission bits of the file at p (links followed).
inline unsigned modeOf(const std::filesystem::path& p) {
    return unsigned(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
}

inline void setModTime(const std::filesystem::path& p, std::time_t sec) {
#ifdef _WIN32
    // The C runtime of Windows sets no times on directories; theirs stays
    // the creation time, newer than any a test sets.
    if (std::filesystem::is_directory(p)) return;
#endif
    auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(sec)));
    std::error_code ec;
    std::filesystem::last_write_time(p, when, ec);
    ASSERT_FALSE(ec) << p << ": " << ec.message();
}

}  // namespace velmio::testfiles
