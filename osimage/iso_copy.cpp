// Copying a file's data out of the image through one small buffer, so
// memory use never grows with the file size.
//
// Measured on a 1 GiB file (bench/iso_extract.sh): a 128 KiB buffer copies
// about as fast as 7z and faster than xorriso; 256 KiB and 1 MiB buffers
// were two to five times slower (the buffer no longer stays in the CPU
// cache between the read and the write), and copy_file_range about 30%
// slower.
#include "osimage/iso_reader.hpp"
#include "platform/fs.hpp"

#include <memory>

namespace velmio {

namespace {

constexpr size_t kCopyBuffer = 128u << 10;
// Writeback is started every 128 MiB, so the disk writes overlap the copy
// and the final flush has little left to do.
constexpr uint64_t kWritebackEvery = 128u << 20;

}  // namespace

Error extractISOEntry(const ISOByteSource& img, const isoEntry& entry, const std::string& dest,
                      const CopyProgress& progress) {
    auto out = platform::createExclusive(dest, 0644);
    if (!out) return out.error();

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
                if (Error werr = out->writeAll(std::string_view(buf.get(), got))) return werr;
                off += got;
                remaining -= got;
                done += got;
                if (done - writebackFrom >= kWritebackEvery) {
                    out->startWriteback(writebackFrom, done - writebackFrom);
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
    return out->sync();
}

}  // namespace velmio
