// Copying a file's data out of the image through one small buffer, so
// memory use never grows with the file size.
//
// Measured on a 1 GiB file (bench/iso_extract.sh): a 128 KiB buffer copies
// about as fast as 7z and faster than xorriso; 256 KiB and 1 MiB buffers
// were two to five times slower (the buffer no longer stays in the CPU
// cache between the read and the write), and copy_file_range about 30%
// slower.
#include "osimage/iso_reader.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace velmio {

namespace {

constexpr size_t kCopyBuffer = 128u << 10;
// Writeback is started every 128 MiB, so the disk writes overlap the copy
// and the final flush has little left to do.
constexpr uint64_t kWritebackEvery = 128u << 20;

class OutFile {
public:
    explicit OutFile(int fd) : fd_(fd) {}
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }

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

    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    uint64_t done = 0;
    uint64_t writebackFrom = 0;
    for (const auto& ext : entry.extents) {
        uint64_t off = uint64_t(ext.lba) * kISOBlockSize;
        uint64_t remaining = ext.size;
        while (remaining > 0) {
            size_t want = remaining < kCopyBuffer ? size_t(remaining) : kCopyBuffer;
            Error rerr;
            size_t got = img.readAt(buf.get(), want, off, rerr);
            if (got > 0) {
                if (Error werr = writeAll(fd, buf.get(), got, dest)) return werr;
                off += got;
                remaining -= got;
                done += got;
                if (done - writebackFrom >= kWritebackEvery) {
                    ::sync_file_range(fd, off_t(writebackFrom), off_t(done - writebackFrom), SYNC_FILE_RANGE_WRITE);
                    writebackFrom = done;
                }
                if (progress) progress(done);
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
