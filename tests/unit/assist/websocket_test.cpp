/*
 * Checks the server's side of WebSocket: the upgrade handshake first, then reading and writing
 * frames. Nearly all tests run over a MemoryConn, which plays scripted input to the code and
 * records each write separately, so both the bytes sent and how they were split into writes can be
 * compared. A handshake test builds a request with upgradeRequest, passes it with a HijackWriter
 * to upgradeWebSocket and looks at the reply on the connection. A frame test puts a wsConn
 * straight on the connection, with no handshake before it. The last test uses a second thread,
 * because closing has to work while a write is blocked.
 */
#include "assist/websocket.hpp"

#include "ws_fakes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace velmio;
using namespace wstest;

namespace {

// The accept value below is derived from this key, so the two can only be changed together.
const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Builds a request the handshake accepts, but in its less tidy legal form: Upgrade is one item of
// a list, the protocol name has capitals, and the key has blanks around it. Since the reply is
// compared with kSampleAccept, the blanks must be trimmed before the key is hashed.
http::Request upgradeRequest(const std::string& protocols = "") {
    http::Request r;
    r.method = "GET";
    r.path = "/api/admin/vnc-ws";
    r.headers.add("Host", "localhost:8090");
    r.headers.add("Connection", "keep-alive, Upgrade");
    r.headers.add("Upgrade", "WebSocket");
    r.headers.add("Sec-WebSocket-Key", std::string(" ") + kSampleKey + " ");
    r.headers.add("Sec-WebSocket-Version", "13");
    // With no argument the header is left out altogether rather than sent empty.
    if (!protocols.empty()) r.headers.add("Sec-WebSocket-Protocol", protocols);
    return r;
}

// Takes ints so that values above 127 need no cast at the call, and keeps zero bytes, at which a
// string built from a plain literal would end.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(char(b));
    return s;
}

// Reads a single frame over a fresh connection; input behind that frame is dropped with it. A
// small chunk forces the reader to put header, key and payload together from several reads.
Result<wsFrame> readFrom(const std::string& input, std::size_t chunk = 1 << 20) {
    auto conn = std::make_shared<MemoryConn>(input, chunk);
    wsConn ws(conn);
    return ws.ReadFrame();
}

}  // namespace

TEST(WebSocketHandshake, AcceptValueOfTheSampleKey) {
    EXPECT_EQ(wsAcceptValue(kSampleKey), kSampleAccept);
    // The length does not depend on the key: a SHA-1 digest has 20 bytes, and base64 turns these
    // into 7 groups of 4 characters.
    EXPECT_EQ(wsAcceptValue("x").size(), 28u);
}

TEST(WebSocketHandshake, HeaderTokens) {
    struct Case {
        const char* value;
        const char* token;
        bool want;
    } cases[] = {
        {"Upgrade", "upgrade", true},
        {"keep-alive, Upgrade", "upgrade", true},
        {"  keep-alive ,\tUPGRADE  ", "upgrade", true},
        {"keep-alive,upgrade,", "upgrade", true},
        {"", "upgrade", false},
        {"keep-alive", "upgrade", false},
        {"upgrade-insecure-requests", "upgrade", false},
        {"keep-alive upgrade", "upgrade", false},
    };
    // Tokens match as whole list items, ignoring case and the blanks or tabs around them. Only a
    // comma separates items, so "keep-alive upgrade" is one item, and a plain substring search
    // would wrongly accept "upgrade-insecure-requests".
    for (const auto& c : cases) EXPECT_EQ(headerContainsToken(c.value, c.token), c.want) << '"' << c.value << '"';
}

// The first matching item wins and is returned in the client's own spelling, because the reply has
// to repeat what was offered. An empty result means that nothing matched.
TEST(WebSocketHandshake, ProtocolPicking) {
    EXPECT_EQ(pickWSProtocol("chat, Binary"), "Binary");
    EXPECT_EQ(pickWSProtocol(" BINARY ,binary"), "BINARY");
    EXPECT_EQ(pickWSProtocol("binaryx, base64"), "");
    EXPECT_EQ(pickWSProtocol("chat"), "");
    EXPECT_EQ(pickWSProtocol(""), "");
}

TEST(WebSocketHandshake, ReplyBytesAndFirstFrameBufferedWithTheRequest) {
    // The browser's first frame arrived in the same read as its request.
    auto conn = std::make_shared<MemoryConn>(clientFrame(0x82, "RFB 003.008\n"));
    HijackWriter w(conn);
    auto r = upgradeRequest("chat, Binary");
    auto ws = upgradeWebSocket(w, r);
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    EXPECT_TRUE(w.hijacked);
    // The code stays 0 because the 101 goes out on the connection itself, not through the writer.
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(conn->joined(), std::string("HTTP/1.1 101 Switching Protocols\r\n"
                                          "Upgrade: websocket\r\n"
                                          "Connection: Upgrade\r\n"
                                          "Sec-WebSocket-Accept: ") +
                                  kSampleAccept +
                                  "\r\n"
                                  "Sec-WebSocket-Protocol: Binary\r\n"
                                  "\r\n");
    // Any byte the handshake had taken from the connection would be missing from this frame.
    auto f = (*ws)->ReadFrame();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->opcode, kWSOpBinary);
    EXPECT_EQ(f->payload, "RFB 003.008\n");

    // No usable protocol offered: no protocol line, the handshake succeeds.
    for (const char* offered : {"", "chat, base64"}) {
        auto c2 = std::make_shared<MemoryConn>("");
        HijackWriter w2(c2);
        auto r2 = upgradeRequest(offered);
        ASSERT_TRUE(upgradeWebSocket(w2, r2).ok());
        EXPECT_EQ(c2->joined(), std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                    kSampleAccept + "\r\n\r\n");
    }
}

TEST(WebSocketHandshake, RefusedRequestsLeaveTheConnectionWithTheServer) {
    struct Case {
        const char* what;
        std::function<void(http::Request&)> change;
        const char* err;
    } cases[] = {
        {"POST", [](http::Request& r) { r.method = "POST"; }, "metodo HTTP non valido per WebSocket"},
        {"lower-case get", [](http::Request& r) { r.method = "get"; }, "metodo HTTP non valido per WebSocket"},
        {"no upgrade token", [](http::Request& r) { r.headers.set("Connection", "keep-alive"); },
         "header Upgrade WebSocket mancante"},
        {"other protocol", [](http::Request& r) { r.headers.set("Upgrade", "h2c"); }, "header Upgrade WebSocket mancante"},
        {"no upgrade header", [](http::Request& r) { r.headers.remove("Upgrade"); }, "header Upgrade WebSocket mancante"},
        {"blank key", [](http::Request& r) { r.headers.set("Sec-WebSocket-Key", "  "); }, "Sec-WebSocket-Key mancante"},
        {"no key", [](http::Request& r) { r.headers.remove("Sec-WebSocket-Key"); }, "Sec-WebSocket-Key mancante"},
    };
    // Each case breaks one thing in an otherwise valid request, so the expected message can only
    // come from that change. With nothing hijacked and nothing written, the server can still send
    // an ordinary HTTP answer. Unlike header tokens, the method is compared with case, and a key
    // of blanks counts as missing.
    for (const auto& c : cases) {
        auto conn = std::make_shared<MemoryConn>("");
        HijackWriter w(conn);
        auto r = upgradeRequest();
        c.change(r);
        auto ws = upgradeWebSocket(w, r);
        ASSERT_FALSE(ws.ok()) << c.what;
        EXPECT_EQ(ws.error().text(), c.err) << c.what;
        EXPECT_FALSE(w.hijacked) << c.what;
        EXPECT_TRUE(conn->writes.empty()) << c.what;
    }

    // A writer that cannot hand the connection over.
    http::ResponseRecorder plain;
    auto r = upgradeRequest();
    auto ws = upgradeWebSocket(plain, r);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().text(), "HTTP hijacking non supportato");

    // Taking over fails: the platform's error.
    auto conn = std::make_shared<MemoryConn>("");
    HijackWriter failing(conn);
    failing.failHijack = true;
    // The request is still the valid one from above, so the failure comes from the writer alone.
    ws = upgradeWebSocket(failing, r);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().text(), "hijack: connessione chiusa");

    // Writing the 101 reply fails: the error, and the connection is closed.
    conn->failWrites = true;
    // The same connection can serve again, since the failed takeover neither closed it nor wrote
    // to it.
    HijackWriter broken(conn);
    ws = upgradeWebSocket(broken, r);
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().text(), "write: broken pipe");
    EXPECT_TRUE(conn->closed);
}

TEST(WebSocketFrames, WrittenHeaderSizes) {
    // The sizes sit on both sides of each change of length form: up to 125 in the second byte
    // itself, up to 65535 behind the marker 126 in two bytes, beyond that behind 127 in eight.
    // Lengths are big-endian, so 126 becomes 00 7E. The mask bit stays clear in frames the server
    // sends.
    struct Case {
        std::size_t n;
        std::string header;
    } cases[] = {
        {0, bytes({0x82, 0})},
        {1, bytes({0x82, 1})},
        {125, bytes({0x82, 125})},
        {126, bytes({0x82, 126, 0x00, 0x7E})},
        {65535, bytes({0x82, 126, 0xFF, 0xFF})},
        {65536, bytes({0x82, 127, 0, 0, 0, 0, 0, 0x01, 0, 0})},
    };
    // The limit for a single write counts the payload only: the 65536 case goes out as one write
    // of 65546 bytes, its 10 header bytes included.
    for (const auto& c : cases) {
        auto conn = std::make_shared<MemoryConn>("");
        wsConn ws(conn);
        std::string payload(c.n, 'p');
        // An Error converts to true when it holds a failure, so ASSERT_FALSE means the write
        // succeeded.
        ASSERT_FALSE(ws.WriteFrame(kWSOpBinary, payload)) << c.n;
        // Up to 64 KiB, header and payload leave in one write.
        ASSERT_EQ(conn->writes.size(), 1u) << c.n;
        EXPECT_EQ(conn->writes[0], c.header + payload) << c.n;
    }
    {
        // Larger payloads follow their header in a write of their own.
        auto conn = std::make_shared<MemoryConn>("");
        wsConn ws(conn);
        std::string payload(65537, 'p');
        ASSERT_FALSE(ws.WriteFrame(kWSOpBinary, payload));
        ASSERT_EQ(conn->writes.size(), 2u);
        EXPECT_EQ(conn->writes[0], bytes({0x82, 127, 0, 0, 0, 0, 0, 0x01, 0, 0x01}));
        EXPECT_EQ(conn->writes[1], payload);
    }
    // FIN set, reserved bits clear, only the low 4 bits of the opcode.
    EXPECT_EQ(wsFrameHeader(0x7A, 3), bytes({0x8A, 3}));
    EXPECT_EQ(wsFrameHeader(kWSOpClose, 0), bytes({0x88, 0}));
}

TEST(WebSocketFrames, SizeLimitIsCheckedBeforeThePayload) {
    // 16,777,217 announced, nothing behind the header: reading on would hit
    // the end of the stream instead of the limit.
    auto tooBig = bytes({0x82, 0xFF, 0, 0, 0, 0, 0x01, 0, 0, 0x01});
    // The mask bit is set but no key follows, so the limit must be applied before the key is read
    // too; otherwise this would end in "unexpected EOF".
    auto r = readFrom(tooBig);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "frame WebSocket troppo grande");
    // Held in a signed 64-bit number, this length would turn negative and pass a simple "greater
    // than" test.
    r = readFrom(bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}));  // 2^63
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "frame WebSocket troppo grande");

    // Exactly 16 MiB, masked, arriving in pieces.
    std::string payload(kMaxWSFramePayload, '\0');
    // The first term repeats every 256 bytes; the second shifts the pattern every 4096, so a
    // neighbouring block delivered in the wrong place shows up.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + (i >> 12));
    // With 14 bytes of header and key the frame has 16,777,230 bytes, which takes at least 168
    // reads.
    r = readFrom(clientFrame(0x82, payload), 100000);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->payload.size(), kMaxWSFramePayload);
    // Compared as a bool, so that a mismatch does not print two strings of 16 MiB.
    EXPECT_TRUE(r->payload == payload);
}

TEST(WebSocketFrames, UnmaskingAndLengthForms) {
    // Four different key bytes expose a wrong key position, and those above 0x7F a sign error. The
    // first payload byte 'a' (0x61) travels as 0x61 ^ 0x01 = 0x60.
    const uint8_t key[4] = {0x01, 0x80, 0xFF, 0x5A};
    // The odd sizes end in the middle of the four-byte key; 125, 126 and 70001 cover the three
    // length forms.
    for (std::size_t n : {1u, 3u, 5u, 7u, 125u, 126u, 1001u, 70001u}) {
        std::string payload;
        for (std::size_t i = 0; i < n; ++i) payload.push_back(char('a' + i % 26));
        for (bool masked : {true, false}) {
            // Delivered one byte per read, then in one piece.
            for (std::size_t chunk : {std::size_t(1), std::size_t(1) << 20}) {
                // One byte per read would cost over 70,000 reads for the largest frame.
                if (chunk == 1 && n > 2000) continue;
                auto r = readFrom(clientFrame(0x82, payload, masked, key), chunk);
                ASSERT_TRUE(r.ok()) << n << ' ' << r.error().text();
                EXPECT_EQ(r->payload, payload) << n << " masked=" << masked << " chunk=" << chunk;
            }
        }
    }
    // FIN and reserved bits are ignored: 0x72 is a binary frame.
    auto r = readFrom(clientFrame(0x72, "x"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->opcode, kWSOpBinary);
    // Control and empty frames come back as they are.
    r = readFrom(clientFrame(0x89, ""));
    ASSERT_TRUE(r.ok());
    // A ping is handed to the caller like any other frame, not swallowed by the reader.
    EXPECT_EQ(r->opcode, kWSOpPing);
    EXPECT_EQ(r->payload, "");
}

TEST(WebSocketFrames, TruncatedFramesReturnNoPayload) {
    std::string whole = clientFrame(0x82, "0123456789");
    // The frame has 16 bytes: 2 of header, 4 of key and 10 of payload. Only a stream that ends
    // before the first byte is a plain "EOF"; every later cut, even at 6 where just the payload is
    // missing, is "unexpected EOF".
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        auto r = readFrom(whole.substr(0, cut));
        ASSERT_FALSE(r.ok()) << cut;
        EXPECT_EQ(r.error().text(), cut == 0 ? "EOF" : "unexpected EOF") << cut;
    }
    // Two frames back to back, then the end.
    auto conn = std::make_shared<MemoryConn>(clientFrame(0x81, "uno") + clientFrame(0x82, "due"), 3);
    // One wsConn has to read both frames, since bytes it may have read past the first belong to
    // the second.
    wsConn ws(conn);
    EXPECT_EQ(ws.ReadFrame()->payload, "uno");
    EXPECT_EQ(ws.ReadFrame()->payload, "due");
    EXPECT_FALSE(ws.ReadFrame().ok());
}

TEST(WebSocketFrames, CloseSendsACloseFrameAndMayRepeat) {
    auto conn = std::make_shared<MemoryConn>("");
    wsConn ws(conn);
    // The order matters: MemoryConn refuses writes once closed, so the close frame can only be
    // recorded if it is sent first.
    EXPECT_FALSE(ws.Close());
    EXPECT_TRUE(conn->closed);
    ASSERT_EQ(conn->writes.size(), 1u);
    EXPECT_EQ(conn->writes[0], bytes({0x88, 0}));
    // Later calls find the connection closed: an error, nothing written.
    EXPECT_TRUE(ws.Close());
    EXPECT_EQ(conn->writes.size(), 1u);
}

TEST(WebSocketFrames, CloseDoesNotWaitForeverBehindAStuckWrite) {
    // A peer that stopped reading: writes block until the connection closes.
    struct StuckConn : MemoryConn {
        StuckConn() : MemoryConn("") {}
        // Announces that it is blocked, then waits. The wait releases the mutex, which lets
        // close() in, and the frame is never recorded.
        Error write(std::string_view) override {
            std::unique_lock lk(m);
            writing = true;
            cv.notify_all();
            cv.wait(lk, [&] { return bool(closed); });
            return Error::make("write: connessione chiusa");
        }
        Error close() override {
            // The flag changes under the mutex the writer waits with, so the wake-up cannot fall
            // between its check and its sleep.
            std::lock_guard lk(m);
            Error e = MemoryConn::close();
            cv.notify_all();
            return e;
        }
        std::mutex m;
        std::condition_variable cv;
        bool writing = false;
    };
    auto conn = std::make_shared<StuckConn>();
    wsConn ws(conn);
    // The blocked write must come back with an error once the connection is closed.
    std::thread writer([&] { EXPECT_TRUE(ws.WriteFrame(kWSOpBinary, "screen")); });
    {
        std::unique_lock lk(conn->m);
        // Without this wait Close could run before the write has started, and the test would prove
        // nothing.
        conn->cv.wait(lk, [&] { return conn->writing; });
    }
    // The write ends only when the connection closes, so a Close that waited for it without limit
    // would hang here. It reports success although no close frame got out.
    EXPECT_FALSE(ws.Close());
    // After the join no other thread touches the connection, so its record can be read without a
    // lock.
    writer.join();
    EXPECT_TRUE(conn->closed);
    EXPECT_TRUE(conn->writes.empty());
}
