#pragma once
// Setting a file's modification time to whole seconds since 1970, the same
// way on Linux and Windows.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace velmio::testfiles {

inline void setModTime(const std::filesystem::path& p, std::time_t sec) {
    auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(sec)));
    std::error_code ec;
    std::filesystem::last_write_time(p, when, ec);
    ASSERT_FALSE(ec) << p << ": " << ec.message();
}

}  // namespace velmio::testfiles
