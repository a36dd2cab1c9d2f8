#include "osimage/iso_source.hpp"

#include <cstring>

namespace velmio {

const Error& errEOF() {
    static const Error e = Error::make("EOF");
    return e;
}

Error ISOFile::open(const std::string& path) {
    close();
    auto f = platform::openForRead(path);
    if (!f) return f.error();
    auto info = f->info();
    if (!info) return info.error();
    file_ = std::move(*f);
    // Only a regular file has a known length; reads of anything else
    // (a block device, a directory) report their own outcome.
    size_ = info->isRegular() ? info->size : UINT64_MAX;
    file_.adviseSequential();
    return {};
}

void ISOFile::close() {
    (void)file_.close();
    size_ = 0;
}

size_t ISOFile::readAt(void* buf, size_t n, uint64_t off, Error& err) const {
    auto got = file_.readAt(buf, n, off);
    if (!got) {
        err = got.error();
        return 0;
    }
    if (*got < n) err = errEOF();
    return *got;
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
