#include "netboot/tftp_window_reader.hpp"

#include <algorithm>
#include <utility>

namespace velmio {

TFTPWindowReader::TFTPWindowReader(TFTPSource source, size_t blockSize, int window, uint64_t totalBlocks)
    : source_(std::move(source)),
      blockSize_(std::max<size_t>(blockSize, 1)),
      window_(unsigned(std::max(window, 1))),
      total_(totalBlocks) {
    current_.bytes.resize(blockSize_ * window_);
    ahead_.bytes.resize(blockSize_ * window_);
}

Result<std::string_view> TFTPWindowReader::window(uint64_t first, unsigned count) {
    count = std::min(count, window_);
    // The same window again (a resend) is sent from what was read for it.
    if (!current_.holds(first, count)) {
        if (!ahead_.holds(first, count))
            if (Error err = fill(ahead_, first, count)) return err;
        std::swap(current_, ahead_);
        ahead_.filled = false;
    }
    const size_t len = std::min(current_.got, size_t(count) * blockSize_);
    return std::string_view(current_.bytes.data(), len);
}

void TFTPWindowReader::readAhead() {
    if (!current_.filled) return;
    const uint64_t next = current_.first + current_.count;
    if (next > total_ || ahead_.holds(next, 1)) return;
    const unsigned count = unsigned(std::min<uint64_t>(window_, total_ - next + 1));
    fill(ahead_, next, count);
}

Error TFTPWindowReader::fill(Buffer& b, uint64_t first, unsigned count) {
    b.filled = false;
    const uint64_t off = (first - 1) * blockSize_;
    const uint64_t size = source_.size;
    // Never past the size announced at open, so the last block is the
    // short one the client waits for even if the file grew.
    const size_t want = size_t(std::min<uint64_t>(uint64_t(count) * blockSize_, size - std::min(off, size)));
    Result<size_t> got = source_.readAt(off, b.bytes.data(), want);
    if (!got) return got.error();
    b.first = first;
    b.count = count;
    b.got = *got;
    b.filled = true;
    return {};
}

}  // namespace velmio
