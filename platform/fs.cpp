// The parts of the file system interface that every system shares: path
// text and the durable replace built from the primitives.
#include "platform/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace velmio::platform {

// Error codes are errno values on both systems (Windows codes are mapped).
bool isNotFound(const Error& err) {
    int code = err.sysCode();
    return code == ENOENT || code == ENOTDIR;
}

bool isPermissionDenied(const Error& err) {
    int code = err.sysCode();
    return code == EACCES || code == EPERM;
}

namespace {
std::atomic<bool> gFlush{true};
}

File::File(NativeFile handle, std::string path) : handle_(handle), path_(std::move(path)) {}

File::~File() { (void)close(); }

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = kNone; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = kNone;
    }
    return *this;
}

bool File::isOpen() const { return handle_ != kNone; }

std::string parentDir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view rel) {
    if (dir.empty()) return std::string(rel);
    if (dir.back() == '/') return dir + std::string(rel);
    return dir + "/" + std::string(rel);
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
    auto file = openForRead(path);
    if (!file) return file.error();
    std::string out;
    char buf[65536];
    while (out.size() < maxBytes) {
        auto n = file->read(buf, std::min(sizeof buf, maxBytes - out.size()));
        if (!n) return n.error();
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

void setDurableFlush(bool enabled) { gFlush.store(enabled); }

Error replaceFileDurably(const std::string& path, std::string_view bytes, unsigned mode) {
    return replaceFileDurably(path, std::vector<std::string_view>{bytes}, mode);
}

Error replaceFileDurably(const std::string& path, const std::vector<std::string_view>& pieces, unsigned mode,
                         File* replaced) {
    const std::string tmp = path + ".tmp";
    auto file = createExclusive(tmp, mode);
    if (!file) return file.error();
    const bool flush = gFlush.load();
    // The pieces go out in stretches of about kStretch bytes, written
    // straight from where they are; the disk write of each stretch starts
    // at once, while the next is written, so the flush below waits only
    // for the last ones.
    constexpr size_t kStretch = 1 << 20;
    Error err;
    uint64_t written = 0;
    for (size_t from = 0; from < pieces.size() && !err;) {
        size_t to = from, bytes = 0;
        while (to < pieces.size() && bytes < kStretch) bytes += pieces[to++].size();
        err = file->writeAllGathered(pieces.data() + from, to - from);
        if (flush && !err) file->startWriteback(written, bytes);
        written += bytes;
        from = to;
    }
    // The data must be on disk before the rename makes it the document, or
    // a power loss could leave an empty or partial file behind.
    if (!err && flush) err = file->sync();
    if (Error closed = file->close(); !err) err = closed;
    if (!err && replaced && kRenameOverOpenFile) {
        // Freeing a large file's blocks costs a rename most of its time.
        if (auto old = openForRead(path)) *replaced = std::move(*old);
    }
    if (!err) err = renamePath(tmp, path);
    if (err) {
        (void)removePath(tmp);
        return err;
    }
    // Makes the rename itself durable.
    if (flush) syncDirectory(parentDir(path));
    return {};
}

}  // namespace velmio::platform
