#pragma once
// The browser's frames read incrementally, as bytes arrive, without waiting
// for whole frames and without a buffer of a frame's size: data payloads
// are unmasked in place and handed on as a byte stream, ping payloads are
// collected. No I/O: the relay feeds it whatever each read delivered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmio {

// What one feed found.
struct wsFeedResult {
    // Payload bytes of data frames (opcodes 0, 1 and 2), unmasked and moved
    // to the front of the fed buffer: forward buf[0, data).
    std::size_t data = 0;
    // Payloads of the ping frames completed in this feed, in order: each is
    // answered with a pong, never forwarded.
    std::vector<std::string> pings;
    // A close frame arrived, or the stream is broken (error set): nothing
    // after it is looked at.
    bool closed = false;
    const char* error = nullptr;  // "frame WebSocket troppo grande"
};

class wsFrameParser {
public:
    // Consumes buf[0, n) into out (its storage is reused). After a close or
    // an error every later feed reports closed and nothing else.
    void feed(char* buf, std::size_t n, wsFeedResult& out);

private:
    // Called once the header is complete; false when the session ends.
    bool startFrame(wsFeedResult& out);

    uint8_t head_[14] = {};  // 2 bytes, up to 8 of length, 4 of masking key
    std::size_t headGot_ = 0;
    bool inPayload_ = false;
    bool ended_ = false;
    uint8_t opcode_ = 0;
    const uint8_t* key_ = nullptr;  // into head_, or nullptr when unmasked
    uint64_t length_ = 0, done_ = 0;  // of the current payload
    std::string ping_;                // a ping's payload so far
};

}  // namespace velmio
