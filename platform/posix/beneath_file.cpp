// openat2 with RESOLVE_BENEATH where the kernel has it (5.6 on); before,
// the resolved-path check, and the resolved path opened without following
// a link swapped in since.
#include "platform/beneath_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmio::platform {
namespace {

// O_NONBLOCK keeps a FIFO planted in the root from blocking the open.
constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Returns a descriptor, or -1 with errno set. realpath needs both paths to exist and leaves no
// links or ".." in them, which makes the prefix comparison meaningful.
int openResolved(const std::string& root, const std::string& full) {
    std::unique_ptr<char, decltype(&std::free)> realRoot(::realpath(root.c_str(), nullptr), &std::free);
    std::unique_ptr<char, decltype(&std::free)> realFile(::realpath(full.c_str(), nullptr), &std::free);
    if (!realRoot || !realFile) return -1;
    std::string base = realRoot.get();
    // With the slash, a root of /srv/data does not match /srv/data-old/x. A root of / already ends
    // in one.
    if (base.back() != '/') base += '/';
    if (std::string_view(realFile.get()).substr(0, base.size()) != base) {
        errno = ENOENT;
        return -1;
    }
    return ::open(realFile.get(), kFlags | O_NOFOLLOW);
}

int openBeneath(const std::string& root, const std::string& rel, const std::string& full) {
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    // The kernel answers EAGAIN when a rename during the lookup keeps it from ruling out an
    // escape; a new attempt can succeed.
    do fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    // Saved now because close may overwrite errno.
    const int err = errno;
    ::close(dir);
    // ENOSYS means the kernel lacks the call; EPERM can come from a system call filter.
    if (fd < 0 && (err == ENOSYS || err == EPERM)) return openResolved(root, full);
    // A name that leads out of the root is reported as missing.
    errno = err == EXDEV ? ENOENT : err;
    return int(fd);
}

}  // namespace

Result<BeneathFile> BeneathFile::open(const std::string& root, const std::string& rel) {
    const std::string full = root + "/" + rel;
    // c_str() would end at the NUL and name a different file.
    if (rel.find('\0') != std::string::npos) return sysError("open", full, ENOENT);
    const int fd = openBeneath(root, rel, full);
    if (fd < 0) return sysError("open", full, errno);
    struct stat st {};
    int err = 0;
    // The check runs on the open descriptor, so it describes the very file that will be read,
    // whatever happens to the path meanwhile.
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;
    else if (!S_ISREG(st.st_mode)) err = ENOENT;  // FIFOs, devices: nothing to serve
    if (err) {
        ::close(fd);
        return sysError("open", full, err);
    }
    return BeneathFile(fd, uint64_t(st.st_size));
}

// Closes the file held so far and takes over the other's; setting that handle to -1 keeps its
// destructor from closing the descriptor a second time.
BeneathFile& BeneathFile::operator=(BeneathFile&& o) noexcept {
    if (this != &o) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = o.handle_;
        size_ = o.size_;
        o.handle_ = -1;
    }
    return *this;
}

BeneathFile::~BeneathFile() {
    if (handle_ >= 0) ::close(handle_);
}

// Repeats pread until len bytes are in or the file ends, so a short count means end of file: 20
// bytes asked at offset 90 of a 100-byte file give 10.
Result<size_t> BeneathFile::readAt(void* buf, size_t len, uint64_t off) const {
    size_t got = 0;
    while (got < len) {
        const ssize_t r = ::pread(handle_, static_cast<char*>(buf) + got, len - got, off_t(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return sysError("read", errno);
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return got;
}

}  // namespace velmio::platform
