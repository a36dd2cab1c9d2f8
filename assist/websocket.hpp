#pragma once
// The server side of a WebSocket (RFC 6455) in a small form: the opening
// handshake on a console request whose connection is taken over, whole
// frames read and unmasked, unfragmented unmasked frames written. No
// extensions, no reassembly of fragments, no UTF-8 checks: the relay behind
// it treats payloads as a plain byte stream.
//
// Frame reading works on a wsReader, which only needs a function that
// delivers bytes, so the parser can be driven from memory (tests, fuzzing)
// as well as from a taken-over connection.
#include "platform/error.hpp"
#include "platform/http_types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmio {

// Largest payload a frame may announce (a frame of exactly this size is read).
constexpr uint64_t kMaxWSFramePayload = 16 * 1024 * 1024;

enum : uint8_t {
    kWSOpContinuation = 0,
    kWSOpText = 1,
    kWSOpBinary = 2,
    kWSOpClose = 8,
    kWSOpPing = 9,
    kWSOpPong = 10,
};

// True when value, split at ",", has an element that equals token after
// trimming white space, ignoring ASCII case.
bool headerContainsToken(std::string_view value, std::string_view token);

// The first element of a Sec-WebSocket-Protocol value that is "binary" in
// any case, spelled as the client spelled it; "" when there is none.
std::string pickWSProtocol(std::string_view value);

// Base64 of SHA-1(key + the RFC 6455 GUID): 28 characters.
std::string wsAcceptValue(std::string_view key);

// The 101 reply, byte for byte; the protocol line only when protocol is set.
std::string wsHandshakeResponse(std::string_view accept, std::string_view protocol);

// Header of an unmasked frame with FIN set: 2, 4 or 10 bytes.
std::string wsFrameHeader(uint8_t opcode, uint64_t payloadLength);
// The same header written into out; returns its length.
constexpr std::size_t kWSMaxFrameHeader = 10;
std::size_t wsPutFrameHeader(char out[kWSMaxFrameHeader], uint8_t opcode, uint64_t payloadLength);

// XORs data with the masking key; offset is the position of data[0] within
// the payload, so a payload may be unmasked piecewise.
void wsUnmask(char* data, std::size_t n, const uint8_t key[4], uint64_t offset = 0);

// A buffered reader over a byte source. The source returns up to n bytes,
// 0 at the end of the stream, or an error.
class wsReader {
public:
    using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
    explicit wsReader(Source src, std::size_t bufferSize = 32 * 1024);

    // Exactly n bytes, or the source's error. The end of the stream is
    // "EOF" when it comes before the first byte at a frame boundary
    // (atBoundary), else "unexpected EOF".
    Error readFull(char* out, std::size_t n, bool atBoundary = false);
    // The bytes read from the source and not yet returned, handed over.
    std::string takeBuffered();

private:
    Source src_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, end_ = 0;
};

struct wsFrame {
    uint8_t opcode = 0;   // low 4 bits of the first byte
    std::string payload;  // unmasked
};

// Reads one whole frame. A frame announcing more than kMaxWSFramePayload
// bytes fails with "frame WebSocket troppo grande" before its masking key
// or payload is read. No partial frame is ever returned.
Result<wsFrame> readWSFrame(wsReader& br);

// One server-side WebSocket connection over a taken-over HTTP connection.
// One thread reads; any thread may write; Close may be called more than
// once and from several threads.
class wsConn {
public:
    explicit wsConn(std::shared_ptr<http::Conn> conn);
    wsConn(const wsConn&) = delete;
    wsConn& operator=(const wsConn&) = delete;

    Result<wsFrame> ReadFrame();
    Error WriteFrame(uint8_t opcode, std::string_view payload);
    // Sends a close frame without status (its error is ignored), then
    // closes the connection and returns the result of closing it. Frame
    // writes are held off from the close frame until the connection is
    // closed, so later writes (and later Close calls) fail instead of
    // sending anything behind it.
    Error Close();

    http::Conn& netConn() { return *netConn_; }
    // Bytes read from the connection past the last frame returned.
    std::string takeBuffered() { return br_.takeBuffered(); }

    // How long Close waits for a frame write in progress before it closes
    // the connection without a close frame (a peer that stopped reading
    // must not keep the relay alive).
    static constexpr std::chrono::seconds kCloseFrameWait{5};

private:
    std::shared_ptr<http::Conn> netConn_;
    wsReader br_;
    std::timed_mutex wmu_;
};

// Performs the opening handshake on request r and takes the connection
// over from w. On success the HTTP server no longer owns the connection;
// the caller closes it through Close. On failure nothing was written to w
// by this function, so the caller can still answer the request (unless the
// failure came after the connection was taken over; then it is closed).
Result<std::shared_ptr<wsConn>> upgradeWebSocket(http::ResponseWriter& w, http::Request& r);

}  // namespace velmio
