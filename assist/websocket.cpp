// WebSocket handshake and framing.
#include "assist/websocket.hpp"

#include "platform/utf8.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace velmio {

namespace {

// Turns an HTTP request into a WebSocket connection and moves frames over it. upgradeWebSocket
// checks the headers, takes the connection over, sends the 101 reply and hands out a wsConn.
// Frames are read through a wsReader, which may hold bytes past the last frame; whoever reads the
// connection directly afterwards must collect them with takeBuffered first. Written frames and the
// close frame share one mutex. The header and unmasking functions keep no state and also work
// without a wsConn.
constexpr std::string_view kWSGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool equalFold(std::string_view a, std::string_view b) { return a == b || foldCase(a) == foldCase(b); }

// Calls f on every element of a comma-separated list, trimmed; stops when f
// returns true and returns that element.
template <class F>
std::string_view findElement(std::string_view value, F&& f) {
    for (;;) {
        size_t comma = value.find(',');
        std::string_view part = trimSpace(value.substr(0, comma));
        // Empty elements are offered to f as well: "a,,b" gives three calls, and an empty value
        // gives one.
        if (f(part)) return part;
        if (comma == std::string_view::npos) return {};
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

bool headerContainsToken(std::string_view value, std::string_view token) {
    bool found = false;
    // The assignment both records the match and stops the search. The returned element could not
    // tell "no match" from a matched empty token.
    findElement(value, [&](std::string_view part) { return found = equalFold(part, token); });
    return found;
}

std::string pickWSProtocol(std::string_view value) {
    return std::string(findElement(value, [](std::string_view part) { return equalFold(part, "binary"); }));
}

std::string wsAcceptValue(std::string_view key) {
    std::string input(key);
    input.append(kWSGUID);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A failed digest gives an empty accept value instead of an error.
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero. SHA-1's 20 bytes make 7 groups, so 28 characters plus that zero.
    unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, int(len));
    return std::string(reinterpret_cast<const char*>(out), size_t(std::max(n, 0)));
}

std::string wsHandshakeResponse(std::string_view accept, std::string_view protocol) {
    std::string out = "HTTP/1.1 101 Switching Protocols\r\n"
                      "Upgrade: websocket\r\n"
                      "Connection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: ";
    out.append(accept);
    out += "\r\n";
    // A client that offered no matching protocol must not be told one was chosen, so the line is
    // left out.
    if (!protocol.empty()) {
        out += "Sec-WebSocket-Protocol: ";
        out.append(protocol);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::size_t wsPutFrameHeader(char out[kWSMaxFrameHeader], uint8_t opcode, uint64_t n) {
    out[0] = char(0x80 | (opcode & 0x0F));
    // Lengths stop at 125 here because 126 and 127 in this byte announce a longer length field.
    // The mask bit stays clear in all three forms.
    if (n <= 125) {
        out[1] = char(n);
        return 2;
    }
    if (n <= 0xFFFF) {
        out[1] = char(126);
        // High byte first: n = 300 is written as 126, 0x01, 0x2C.
        out[2] = char(n >> 8);
        out[3] = char(n);
        return 4;
    }
    out[1] = char(127);
    for (int i = 0; i < 8; ++i) out[2 + i] = char(n >> (56 - 8 * i));
    return 10;
}

std::string wsFrameHeader(uint8_t opcode, uint64_t n) {
    char h[kWSMaxFrameHeader];
    return std::string(h, wsPutFrameHeader(h, opcode, n));
}

void wsUnmask(char* data, std::size_t n, const uint8_t key[4], uint64_t offset) {
    // Eight bytes at a time with the key turned to start at data[0]: bulk
    // frames are unmasked at memory speed.
    uint8_t turned[8];
    // With offset 5 the sequence starts at key[1], then key[2], key[3], key[0], and repeats. Eight
    // is a multiple of the key's four bytes, so the same word fits every step of the loop below.
    for (std::size_t i = 0; i < 8; ++i) turned[i] = key[(offset + i) & 3];
    uint64_t word;
    std::memcpy(&word, turned, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        v ^= word;
        std::memcpy(data + i, &v, 8);
    }
    // i is a multiple of 8 on entry, so the key continues in phase: for n = 13 one word is done
    // above and the last five bytes use turned[0] to turned[4].
    for (; i < n; ++i) data[i] = char(uint8_t(data[i]) ^ turned[i & 7]);
}

// ---------------------------------------------------------------------------

wsReader::wsReader(Source src, std::size_t bufferSize) : src_(std::move(src)), buf_(std::max<std::size_t>(bufferSize, 16)) {}

Error wsReader::readFull(char* out, std::size_t n, bool atBoundary) {
    std::size_t got = 0;
    while (got < n) {
        if (pos_ < end_) {
            std::size_t k = std::min(n - got, end_ - pos_);
            std::memcpy(out + got, buf_.data() + pos_, k);
            pos_ += k;
            got += k;
            continue;
        }
        // Large remainders go straight into the caller's buffer.
        bool direct = n - got >= buf_.size();
        // Reached only when the buffer is empty, so refilling it from the start loses nothing.
        auto r = direct ? src_(out + got, n - got) : src_(buf_.data(), buf_.size());
        if (!r) return r.error();
        // The plain "EOF" needs both a frame boundary and no byte delivered yet; a stream that
        // ends after one of two header bytes is "unexpected EOF".
        if (*r == 0) return Error::make(atBoundary && got == 0 ? "EOF" : "unexpected EOF");
        if (direct) {
            // The clamp keeps got within n even if the source reports more than it was asked for.
            got += std::min(*r, n - got);
        } else {
            pos_ = 0;
            end_ = std::min(*r, buf_.size());
        }
    }
    return {};
}

std::string wsReader::takeBuffered() {
    std::string out(buf_.data() + pos_, end_ - pos_);
    // Emptied, so that a later readFull does not return the same bytes again.
    pos_ = end_ = 0;
    return out;
}

Result<wsFrame> readWSFrame(wsReader& br) {
    unsigned char head[2];
    if (Error e = br.readFull(reinterpret_cast<char*>(head), 2, true)) return e;
    wsFrame f;
    f.opcode = head[0] & 0x0F;
    bool masked = (head[1] & 0x80) != 0;
    uint64_t length = head[1] & 0x7F;
    if (length == 126 || length == 127) {
        unsigned char ext[8];
        size_t k = length == 126 ? 2 : 8;
        if (Error e = br.readFull(reinterpret_cast<char*>(ext), k)) return e;
        length = 0;
        // The length arrives high byte first: 0x01, 0x2C gives 1 * 256 + 44 = 300.
        for (size_t i = 0; i < k; ++i) length = (length << 8) | ext[i];
    }
    // Tested before resize, so an announced length alone cannot cause a huge allocation.
    if (length > kMaxWSFramePayload) return Error::make("frame WebSocket troppo grande");
    uint8_t key[4] = {};
    if (masked)
        if (Error e = br.readFull(reinterpret_cast<char*>(key), 4)) return e;
    f.payload.resize(size_t(length));
    if (length > 0) {
        if (Error e = br.readFull(f.payload.data(), f.payload.size())) return e;
        if (masked) wsUnmask(f.payload.data(), f.payload.size(), key);
    }
    return f;
}

// ---------------------------------------------------------------------------

wsConn::wsConn(std::shared_ptr<http::Conn> conn)
    : netConn_(std::move(conn)), br_([c = netConn_.get()](char* buf, std::size_t n) { return c->read(buf, n); }) {}

Result<wsFrame> wsConn::ReadFrame() { return readWSFrame(br_); }

Error wsConn::WriteFrame(uint8_t opcode, std::string_view payload) {
    // Held over both writes below, since another thread's frame between header and payload would
    // break the stream for the peer.
    std::lock_guard lock(wmu_);
    std::string head = wsFrameHeader(opcode, payload.size());
    // A frame of up to 64 KiB leaves in one write, header and payload in
    // the same segment: two writes cost the peer a wait for the second.
    if (payload.size() <= 64 * 1024) {
        head.append(payload);
        return netConn_->write(head);
    }
    if (Error e = netConn_->write(head)) return e;
    return netConn_->write(payload);
}

Error wsConn::Close() {
    // The connection is closed before wmu is released, so that no frame,
    // not even a second close frame from a concurrent Close, follows the
    // close frame on the wire.
    std::unique_lock lock(wmu_, std::defer_lock);
    // If the wait runs out, the connection is closed without the lock, beside the write still in
    // progress.
    if (lock.try_lock_for(kCloseFrameWait)) (void)netConn_->write(wsFrameHeader(kWSOpClose, 0));
    return netConn_->close();
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<wsConn>> upgradeWebSocket(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return Error::make("metodo HTTP non valido per WebSocket");
    // Connection is searched as a list, so "keep-alive, Upgrade" passes, while Upgrade must be
    // "websocket" as a whole.
    if (!headerContainsToken(r.header("Connection"), "upgrade") || !equalFold(trimSpace(r.header("Upgrade")), "websocket"))
        return Error::make("header Upgrade WebSocket mancante");
    std::string key = trimmed(r.header("Sec-WebSocket-Key"));
    if (key.empty()) return Error::make("Sec-WebSocket-Key mancante");
    // The last check before the takeover; up to here the caller can still send an ordinary HTTP
    // error.
    if (!w.canHijack()) return Error::make("HTTP hijacking non supportato");
    auto conn = w.hijack();
    if (!conn) return conn.error();
    std::shared_ptr<http::Conn> c = *conn;
    std::string reply = wsHandshakeResponse(wsAcceptValue(key), pickWSProtocol(r.header("Sec-WebSocket-Protocol")));
    // No wsConn owns the connection yet, so a failed reply has to close it here.
    if (Error e = c->write(reply)) {
        (void)c->close();
        return e;
    }
    return std::make_shared<wsConn>(std::move(c));
}

}  // namespace velmio
