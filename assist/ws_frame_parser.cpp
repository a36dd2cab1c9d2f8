// Incremental reading of the browser's WebSocket frames.
#include "assist/ws_frame_parser.hpp"

#include "assist/websocket.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmio {

namespace {

bool isData(uint8_t op) { return op == kWSOpContinuation || op == kWSOpText || op == kWSOpBinary; }

}  // namespace

bool wsFrameParser::startFrame(wsFeedResult& out) {
    opcode_ = head_[0] & 0x0F;
    // The key is the last four header bytes, so this must run before headGot_ is reset. The
    // pointer stays good for the whole payload because head_ is not written again until the next
    // header.
    key_ = (head_[1] & 0x80) ? head_ + headGot_ - 4 : nullptr;
    done_ = 0;
    headGot_ = 0;
    if (opcode_ == kWSOpClose) {
        ended_ = out.closed = true;
        return false;
    }
    // An empty payload never enters the payload state, so an empty ping has to be reported here.
    if (length_ == 0) {
        if (opcode_ == kWSOpPing) out.pings.emplace_back();
        return true;
    }
    inPayload_ = true;
    return true;
}

void wsFrameParser::feed(char* buf, std::size_t n, wsFeedResult& out) {
    out.data = 0;
    out.pings.clear();
    out.closed = ended_;
    out.error = nullptr;
    std::size_t i = 0;
    while (i < n && !ended_) {
        if (!inPayload_) {
            head_[headGot_++] = uint8_t(buf[i++]);
            if (headGot_ < 2) continue;
            uint8_t code = head_[1] & 0x7F;
            // The header's length part ends at byte 2, 4 or 10, depending on the 7-bit code.
            std::size_t lengthEnd = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0);
            if (headGot_ == lengthEnd) {
                // An oversized frame fails before its masking key is looked at.
                length_ = code;
                if (code >= 126) {
                    length_ = 0;
                    // The extended length is big-endian: bytes 0x01 0x00 give 256.
                    for (std::size_t b = 2; b < lengthEnd; ++b) length_ = (length_ << 8) | head_[b];
                }
                if (length_ > kMaxWSFramePayload) {
                    ended_ = out.closed = true;
                    out.error = "frame WebSocket troppo grande";
                    return;
                }
            }
            if (headGot_ == lengthEnd + ((head_[1] & 0x80) ? 4 : 0) && !startFrame(out)) return;
            continue;
        }
        // Takes what is left of the buffer or of the payload, whichever is smaller, so one payload
        // may span several feeds.
        std::size_t k = std::size_t(std::min<uint64_t>(n - i, length_ - done_));
        char* p = buf + i;
        // done_ gives the position within the payload, so the key's rotation carries on from one
        // feed to the next.
        if (key_) wsUnmask(p, k, key_, done_);
        if (isData(opcode_)) {
            // Closes the gaps left by headers and control frames. The ranges can overlap, hence
            // memmove; out.data never passes i, so unread bytes are not overwritten.
            if (out.data != i) std::memmove(buf + out.data, p, k);
            out.data += k;
        } else if (opcode_ == kWSOpPing) {
            ping_.append(p, k);
        }
        i += k;
        done_ += k;
        if (done_ == length_) {
            inPayload_ = false;
            // Hands over the collected payload and leaves ping_ empty for the next ping.
            if (opcode_ == kWSOpPing) out.pings.push_back(std::exchange(ping_, {}));
        }
    }
}

}  // namespace velmio
