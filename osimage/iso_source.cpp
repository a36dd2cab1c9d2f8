#include "osimage/iso_source.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmio {

const Error& errEOF() {
    static const Error e = Error::make("EOF");
    return e;
}

ISOFile::~ISOFile() { close(); }

Error ISOFile::open(const std::string& path) {
    close();
    // Non-blocking only for the open itself, so that a FIFO given as the
    // image cannot hang the caller waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return sysError("open", path, errno);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return sysError("stat", path, e);
    }
    fd_ = fd;
    path_ = path;
    // Only a regular file has a known length; reads of anything else
    // (a block device, a directory) report their own outcome.
    size_ = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : UINT64_MAX;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return {};
}

void ISOFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    path_.clear();
}

size_t ISOFile::readAt(void* buf, size_t n, uint64_t off, Error& err) const {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
        ssize_t r = ::pread(fd_, p + done, n - done, off_t(off + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            err = sysError("read", path_, errno);
            return done;
        }
        if (r == 0) {
            err = errEOF();
            return done;
        }
        done += size_t(r);
    }
    return done;
}

size_t ISOMemory::readAt(void* buf, size_t n, uint64_t off, Error& err) const {
    if (off >= bytes_.size()) {
        if (n) err = errEOF();
        return 0;
    }
    size_t avail = bytes_.size() - size_t(off);
    size_t k = n < avail ? n : avail;
    std::memcpy(buf, bytes_.data() + off, k);
    if (k < n) err = errEOF();
    return k;
}

}  // namespace velmio
