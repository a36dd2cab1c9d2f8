// Files and directories on Windows: wide calls on UTF-8 paths converted to
// UTF-16, binary data only (no text-mode translation of line ends).
#include "platform/fs.hpp"
#include "platform/windows/data_dir_access.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win_error.hpp"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <thread>

namespace velmio::platform {

namespace {

using windows::lastError;
using windows::widen;

bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

Error absent(std::string_view op, const std::string& path) { return sysError(op, path, ENOENT); }

// FILETIME counts 100 ns steps from 1601-01-01.
SystemTime fromFileTime(FILETIME ft) {
    uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
    auto since = std::chrono::nanoseconds((int64_t(ticks) - int64_t(kUnixEpoch)) * 100);
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since));
}

FileInfo toInfo(DWORD attrs, uint64_t size, FILETIME written) {
    FileInfo fi;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        fi.type = FileType::Directory;
    } else if (attrs & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) {
        fi.type = FileType::Other;
    } else {
        fi.type = FileType::Regular;
    }
    fi.size = fi.type == FileType::Directory ? 0 : size;
    fi.modTime = fromFileTime(written);
    return fi;
}

// Other handles may read, write and, above all, delete or replace the file
// while it is open: a served boot file or a read config.json never blocks
// the rename that replaces it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<File> openWith(std::string_view op, const std::string& path, DWORD access, DWORD disposition,
                      DWORD flags) {
    if (hasNul(path)) return absent(op, path);
    HANDLE h = ::CreateFileW(widen(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError(op, path);
    return File(h, path);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The directory above path with either separator; empty at a root ("C:\",
// "/", "\\server\share") or for a bare name.
std::string parentOf(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) --end;
    size_t cut = end;
    while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
    if (cut == 0) return {};
    while (cut > 1 && isSeparator(path[cut - 2])) --cut;
    std::string parent = path.substr(0, cut - 1);
    if (parent.empty() || (parent.size() == 2 && parent[1] == ':')) return {};
    return parent;
}

bool isDirPath(const std::string& p) {
    DWORD a = ::GetFileAttributesW(widen(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The final path of an open handle, lower-cased for comparisons (NTFS
// names are compared without case).
std::wstring finalPathLower(HANDLE h) {
    std::wstring buf(1024, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n >= buf.size()) {
        buf.assign(n + 1, L'\0');
        n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
        if (n == 0 || n >= buf.size()) return {};
    }
    buf.resize(n);
    for (wchar_t& c : buf) c = wchar_t(std::towlower(c));
    return buf;
}

}  // namespace

Result<size_t> File::read(void* buf, size_t n) {
    DWORD got = 0;
    DWORD want = DWORD(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(handle_, buf, want, &got, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return size_t(0);
        return lastError("read", path_);
    }
    return size_t(got);
}

Result<size_t> File::readAt(void* buf, size_t n, uint64_t off) const {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
        OVERLAPPED ov{};
        uint64_t at = off + done;
        ov.Offset = DWORD(at);
        ov.OffsetHigh = DWORD(at >> 32);
        DWORD got = 0;
        DWORD want = DWORD(std::min<size_t>(n - done, 1u << 30));
        if (!::ReadFile(handle_, p + done, want, &got, &ov)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return lastError("read", path_);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

Error File::writeAll(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (n > 0) {
        DWORD put = 0;
        DWORD want = DWORD(std::min<size_t>(n, 1u << 30));
        if (!::WriteFile(handle_, p, want, &put, nullptr)) return lastError("write", path_);
        p += put;
        n -= put;
    }
    return {};
}

Error File::writeAllGathered(const std::string_view* pieces, size_t count) {
    // WriteFile takes one buffer: small pieces are put together first, so
    // that many small records cost a few large writes.
    constexpr size_t kGather = 1 << 20;
    std::string gathered;
    for (size_t i = 0; i < count; ++i) {
        std::string_view piece = pieces[i];
        if (gathered.size() + piece.size() > kGather && !gathered.empty()) {
            if (Error e = writeAll(gathered)) return e;
            gathered.clear();
        }
        if (piece.size() >= kGather) {
            if (Error e = writeAll(piece)) return e;
            continue;
        }
        if (gathered.capacity() < kGather) gathered.reserve(kGather);
        gathered.append(piece);
    }
    return gathered.empty() ? Error() : writeAll(gathered);
}

Error File::sync() {
    if (!::FlushFileBuffers(handle_)) return lastError("sync", path_);
    return {};
}

Result<FileInfo> File::info() const {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(handle_, &bh)) return lastError("stat", path_);
    return toInfo(bh.dwFileAttributes, (uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow, bh.ftLastWriteTime);
}

void File::adviseSequential() const {}

void File::startWriteback(uint64_t, uint64_t) const {}

Error File::close() {
    if (handle_ == kNone) return {};
    HANDLE h = handle_;
    handle_ = kNone;
    if (!::CloseHandle(h)) return lastError("close", path_);
    return {};
}

Result<File> openForRead(const std::string& path) {
    // Directories open too (as on Linux), so callers can tell them apart.
    return openWith("open", path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
}

Result<File> createExclusive(const std::string& path, unsigned) {
    if (hasNul(path)) return absent("open", path);
    // Deleting a link removes the link, not its target; CREATE_NEW then
    // fails on anything that reappeared in between.
    if (!::DeleteFileW(widen(path).c_str())) {
        DWORD e = ::GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND && e != ERROR_ACCESS_DENIED)
            return lastError("remove", path);
    }
    return openWith("open", path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

Result<File> openForAppend(const std::string& path, unsigned) {
    return openWith("open", path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

Result<File> openBeneath(const std::string& root, const std::string& rel) {
    const std::string full = joinPath(root, rel);
    if (hasNul(root) || hasNul(rel)) return absent("open", full);
    auto dir = openForRead(root);
    if (!dir) return dir.error();
    auto file = openForRead(full);
    if (!file) return file.error();
    // Both resolved by the system (links, "..", short names): the file must
    // lie below the root.
    std::wstring base = finalPathLower(dir->native());
    std::wstring target = finalPathLower(file->native());
    if (base.empty() || target.empty()) return sysError("open", full, ENOENT);
    if (base.back() != L'\\') base += L'\\';
    if (target.compare(0, base.size(), base) != 0) return sysError("open", full, EXDEV);
    return file;
}

Result<FileInfo> statPath(const std::string& path) {
    if (hasNul(path)) return absent("stat", path);
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &d)) return lastError("stat", path);
    return toInfo(d.dwFileAttributes, (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow, d.ftLastWriteTime);
}

Result<std::vector<DirEntry>> listDirectory(const std::string& dir) {
    if (hasNul(dir)) return absent("open", dir);
    if (!isDirPath(dir)) {
        if (statPath(dir)) return sysError("open", dir, ENOTDIR);
        return lastError("open", dir);
    }
    std::vector<DirEntry> out;
    WIN32_FIND_DATAW fd{};
    HANDLE h = ::FindFirstFileW(widen(joinPath(dir, "*")).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;
        return lastError("open", dir);
    }
    do {
        std::string name = windows::narrow(fd.cFileName);
        if (name == "." || name == "..") continue;
        DirEntry de;
        de.name = name;
        // Links are followed, as on Linux: examine the target itself.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            if (auto st = statPath(joinPath(dir, name))) {
                de.infoOk = true;
                de.info = *st;
            }
        } else {
            de.infoOk = true;
            de.info = toInfo(fd.dwFileAttributes, (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow,
                             fd.ftLastWriteTime);
        }
        out.push_back(std::move(de));
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

namespace {

// Creates path and its missing parents; the last one with the security
// attributes sa (nullptr: inherited from its parent, like the others).
Error makeDirs(const std::string& path, SECURITY_ATTRIBUTES* sa) {
    if (path.empty() || hasNul(path)) return sysError("mkdir", path, ENOENT);
    if (isDirPath(path)) return {};
    std::string parent = parentOf(path);
    if (!parent.empty() && !isDirPath(parent)) {
        if (Error e = makeDirs(parent, nullptr)) return e;
    }
    if (!::CreateDirectoryW(widen(path).c_str(), sa)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_ALREADY_EXISTS && isDirPath(path)) return {};
        return sysError("mkdir", path, windows::errnoFromWindows(e));
    }
    return {};
}

}  // namespace

// Modes have no meaning here: folders take their parent's access list.
Error makeDirAll(const std::string& path, unsigned) { return makeDirs(path, nullptr); }

Error makeDataDir(const std::string& path, unsigned) {
    if (path.empty() || hasNul(path)) return sysError("mkdir", path, ENOENT);
    if (isDirPath(path)) return {};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::kDataDirAccess, SDDL_REVISION_1, &sd,
                                                                nullptr))
        return lastError("mkdir", path);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    Error e = makeDirs(path, &sa);
    ::LocalFree(sd);
    return e;
}

Error renamePath(const std::string& from, const std::string& to) {
    if (hasNul(from) || hasNul(to)) return absent("rename", from + " " + to);
    // Replaces an existing file in one step (a plain rename refuses to),
    // and returns only once the change is on disk. While another program
    // holds the target open without sharing its deletion (a reader through
    // the C runtime, a virus scanner, an indexer) the replace is refused;
    // such holds are brief, so it is tried again for half a second.
    const std::wstring wfrom = widen(from), wto = widen(to);
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD e = ::GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt == 50) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lastError("rename", from + " " + to);
}

Error removePath(const std::string& path) {
    if (hasNul(path)) return absent("remove", path);
    std::wstring w = widen(path);
    if (::DeleteFileW(w.c_str())) return {};
    DWORD e = ::GetLastError();
    if (isDirPath(path) && ::RemoveDirectoryW(w.c_str())) return {};
    if (isDirPath(path)) e = ::GetLastError();
    return sysError("remove", path, windows::errnoFromWindows(e));
}

Error removeTree(const std::string& path) {
    if (hasNul(path)) return absent("remove", path);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(widen(path)), ec);
    if (ec) return sysError("remove", path, ec.value());
    return {};
}

// NTFS journals its directory entries, and the rename above was written
// through: there is nothing left to flush.
void syncDirectory(const std::string&) {}

}  // namespace velmio::platform
