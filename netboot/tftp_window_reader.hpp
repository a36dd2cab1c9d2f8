#pragma once
// The bytes of a transfer's windows, read one window ahead: the window that
// follows the one just sent is read while the client still takes that one
// in, so an ACK that moves the window on is answered by a send alone.
#include "netboot/tftp_transfer.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmio {

class TFTPWindowReader {
public:
    // blockSize and window as negotiated; totalBlocks as the session counts
    // them (the last one short, perhaps empty).
    TFTPWindowReader(TFTPSource source, size_t blockSize, int window, uint64_t totalBlocks);

    // Blocks first .. first + count - 1, back to back: fewer bytes when the
    // window reaches the end of the file. Valid until the next call.
    Result<std::string_view> window(uint64_t first, unsigned count);
    // Reads the window after the one window() gave last, if there is one.
    // A failure is left for window() to report.
    void readAhead();

private:
    struct Buffer {
        std::vector<char> bytes;
        uint64_t first = 0;
        unsigned count = 0;
        size_t got = 0;
        bool filled = false;
        bool holds(uint64_t f, unsigned c) const { return filled && first == f && count >= c; }
    };
    Error fill(Buffer& b, uint64_t first, unsigned count);

    TFTPSource source_;
    size_t blockSize_;
    unsigned window_;
    uint64_t total_;
    Buffer current_, ahead_;
};

}  // namespace velmio
