// Windows: the resolved-path check (GetFinalPathNameByHandle through
// std::filesystem), then the file read at offsets with ReadFile and an
// OVERLAPPED offset.
#include "platform/beneath_file.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace velmio::platform {
namespace {

namespace fs = std::filesystem;

// Compares whole path components, not characters: C:\database\x is not inside C:\data, though the
// text begins alike. The root itself does not count as inside.
bool inside(const fs::path& root, const fs::path& file) {
    const auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    return r == root.end() && f != file.end();
}

}  // namespace

// Both paths are resolved first, so links and ".." are gone before they are compared. A file
// outside the root gets the same ENOENT as a missing one; only a directory is told apart, with
// EISDIR.
Result<BeneathFile> BeneathFile::open(const std::string& root, const std::string& rel) {
    const std::string full = root + "/" + rel;
    if (rel.find('\0') != std::string::npos) return sysError("open", full, ENOENT);
    std::error_code ec;
    const fs::path realRoot = fs::canonical(fs::u8path(root), ec);
    if (ec) return sysError("open", full, ENOENT);
    const fs::path real = fs::canonical(fs::u8path(full), ec);
    if (ec || !inside(realRoot, real)) return sysError("open", full, ENOENT);
    if (!fs::is_regular_file(real, ec)) return sysError("open", full, fs::is_directory(real, ec) ? EISDIR : ENOENT);
    HANDLE h = ::CreateFileW(real.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return sysError("open", full, ENOENT);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h, &size)) {
        ::CloseHandle(h);
        return sysError("open", full, EIO);
    }
    return BeneathFile(h, uint64_t(size.QuadPart));
}

BeneathFile& BeneathFile::operator=(BeneathFile&& o) noexcept {
    if (this != &o) {
        if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = o.handle_;
        size_ = o.size_;
        // Leaves the source empty, so the handle is closed once.
        o.handle_ = nullptr;
    }
    return *this;
}

BeneathFile::~BeneathFile() {
    if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}

// Loops until len bytes are read or the file ends, so a count below len means end of file, and 0
// an offset at or past it.
Result<size_t> BeneathFile::readAt(void* buf, size_t len, uint64_t off) const {
    size_t got = 0;
    while (got < len) {
        OVERLAPPED ov{};
        const uint64_t at = off + got;
        // The offset goes in as two 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
        // 1.
        ov.Offset = DWORD(at & 0xffffffffu);
        ov.OffsetHigh = DWORD(at >> 32);
        DWORD n = 0;
        // ReadFile takes a 32-bit length; without the cap, a request of 4 GiB would turn into 0
        // and look like the end.
        const DWORD want = DWORD(std::min<size_t>(len - got, 1u << 30));
        if (!::ReadFile(static_cast<HANDLE>(handle_), static_cast<char*>(buf) + got, want, &n, &ov)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return sysError("read", EIO);
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace velmio::platform
