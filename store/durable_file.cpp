#include "store/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace velmio {

namespace {

std::atomic<bool> gFlush{true};

std::string parentDir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool isDir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void setDurableFlush(bool enabled) { gFlush.store(enabled); }

Error replaceFileDurably(const std::string& path, std::string_view bytes, unsigned mode) {
    return replaceFileDurably(path, std::vector<std::string_view>{bytes}, mode);
}

Error replaceFileDurably(const std::string& path, const std::vector<std::string_view>& pieces, unsigned mode) {
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return sysError("open", tmp, errno);
    // A temporary file left by an earlier run keeps its old permissions
    // through O_CREAT; the document must never be readable by others.
    if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        return sysError("chmod", tmp, e);
    }
    const bool flush = gFlush.load();
    auto writeAll = [fd](std::string_view bytes) -> int {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            off += size_t(n);
        }
        return 0;
    };
    // Small pieces are gathered into one buffer, so that a document of many
    // records costs a few large writes rather than one write per piece.
    constexpr size_t kGather = 1 << 20;
    std::string gathered;
    int err = 0;
    for (std::string_view piece : pieces) {
        if (err) break;
        if (gathered.size() + piece.size() > kGather && !gathered.empty()) {
            err = writeAll(gathered);
            gathered.clear();
        }
        if (piece.size() >= kGather) err = err ? err : writeAll(piece);
        else {
            if (gathered.capacity() < kGather) gathered.reserve(kGather);
            gathered.append(piece);
        }
    }
    if (!err && !gathered.empty()) err = writeAll(gathered);
    if (err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return sysError("write", tmp, err);
    }
    // The data must be on disk before the rename makes it the document, or a
    // power loss could leave an empty or partial config.json behind.
    if (flush && ::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return sysError("sync", tmp, e);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return sysError("close", tmp, e);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return sysError("rename", tmp + " " + path, e);
    }
    if (flush) {
        // Makes the rename itself durable; a failure here leaves a complete
        // file in place either way, so it is not reported.
        int dfd = ::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            (void)::fsync(dfd);
            ::close(dfd);
        }
    }
    return {};
}

Error makeDirAll(const std::string& path, unsigned mode) {
    if (path.empty()) return sysError("mkdir", path, ENOENT);
    if (isDir(path)) return {};
    std::string trimmedPath = path;
    while (trimmedPath.size() > 1 && trimmedPath.back() == '/') trimmedPath.pop_back();
    std::string parent = parentDir(trimmedPath);
    if (parent != trimmedPath && !isDir(parent)) {
        if (Error e = makeDirAll(parent, mode)) return e;
    }
    if (::mkdir(trimmedPath.c_str(), mode) != 0) {
        int e = errno;
        if (e == EEXIST && isDir(trimmedPath)) return {};
        return sysError("mkdir", path, e);
    }
    return {};
}

}  // namespace velmio
