// Copying a file's data out of the image. When the image is a file the
// kernel moves the bytes (copy_file_range) without passing them through
// user space; otherwise, or when the kernel refuses, one 1 MiB buffer is
// used, so memory use never grows with the file size.
#include "osimage/iso_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace velmio {

namespace {

constexpr size_t kCopyBuffer = 1u << 20;
// Kernel copies go in 8 MiB steps (measured faster than both smaller and
// larger ones); writeback is started every 128 MiB so that the final flush
// has little left to do and the copy overlaps the disk writes.
constexpr size_t kKernelStep = 8u << 20;
constexpr uint64_t kWritebackEvery = 128u << 20;

class OutFile {
public:
    explicit OutFile(int fd) : fd_(fd) {}
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

Error writeAll(int fd, const char* p, size_t n, const std::string& dest) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return sysError("write", dest, errno);
        }
        p += w;
        n -= size_t(w);
    }
    return {};
}

}  // namespace

Error extractISOEntry(const ISOByteSource& img, const isoEntry& entry, const std::string& dest,
                      const CopyProgress& progress) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return sysError("open", dest, errno);
    OutFile out(fd);

    std::unique_ptr<char[]> buf;  // only when the kernel copy is not available
    bool kernelCopy = img.fd() >= 0;
    uint64_t done = 0;
    uint64_t flushedUpTo = 0;
    auto advanced = [&] {
        if (done - flushedUpTo >= kWritebackEvery) {
            ::sync_file_range(fd, off_t(flushedUpTo), off_t(done - flushedUpTo), SYNC_FILE_RANGE_WRITE);
            flushedUpTo = done;
        }
        if (progress) progress(done);
    };
    for (const auto& ext : entry.extents) {
        uint64_t off = uint64_t(ext.lba) * kISOBlockSize;
        uint64_t remaining = ext.size;
        while (remaining > 0) {
            if (kernelCopy) {
                loff_t in = loff_t(off);
                size_t step = remaining < kKernelStep ? size_t(remaining) : kKernelStep;
                ssize_t r = ::copy_file_range(img.fd(), &in, fd, nullptr, step, 0);
                if (r > 0) {
                    off += uint64_t(r);
                    remaining -= uint64_t(r);
                    done += uint64_t(r);
                    advanced();
                    continue;
                }
                if (r == 0 && off >= img.size()) return errEOF();
                if (r < 0 && errno == EINTR) continue;
                // Not supported here (other file system, special file, old
                // kernel), a spurious 0 or a real I/O error: the buffered path below
                // either works or reports the precise read or write error.
                kernelCopy = false;
                continue;
            }
            if (!buf) buf.reset(new char[kCopyBuffer]);
            size_t want = remaining < kCopyBuffer ? size_t(remaining) : kCopyBuffer;
            Error rerr;
            size_t got = img.readAt(buf.get(), want, off, rerr);
            if (got > 0) {
                if (Error werr = writeAll(fd, buf.get(), got, dest)) return werr;
                off += got;
                remaining -= got;
                done += got;
                advanced();
            }
            if (rerr) {
                if (remaining == 0 && rerr.is(errEOF())) break;
                return rerr;
            }
            if (got == 0) return errEOF();  // a source that neither delivers nor fails
        }
    }
    if (::fsync(fd) != 0) return sysError("sync", dest, errno);
    return {};
}

}  // namespace velmio
