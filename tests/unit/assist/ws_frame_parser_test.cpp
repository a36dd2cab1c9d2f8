/*
 * Checks the incremental frame parser, which is fed a stream in pieces of any size and sorts it
 * into payload to forward, pings to answer and the end of the connection. The helper run plays the
 * relay: it feeds one piece after another and gathers the results in an Outcome. Every scripted
 * stream must give the same Outcome however it is cut.
 */
#include "assist/ws_frame_parser.hpp"

#include "assist/websocket.hpp"
#include "ws_fakes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmio;
using namespace wstest;

namespace {

// What the relay would do with a stream fed in pieces of `chunk` bytes.
struct Outcome {
    std::string forwarded;
    std::vector<std::string> pings;
    bool closed = false;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

// The parser works in place: after a feed, the payload to forward lies unmasked at the start of
// the piece, r.data bytes long. The stream is therefore taken by value, as feeding overwrites it.
// Feeding stops once the parser reports the end.
Outcome run(std::string stream, std::size_t chunk) {
    wsFrameParser p;
    wsFeedResult r;
    Outcome o;
    for (std::size_t at = 0; at < stream.size() && !o.closed; at += chunk) {
        std::size_t n = std::min(chunk, stream.size() - at);
        p.feed(stream.data() + at, n, r);
        o.forwarded.append(stream.data() + at, r.data);
        o.pings.insert(o.pings.end(), r.pings.begin(), r.pings.end());
        o.closed = r.closed;
        if (r.error) o.error = r.error;
    }
    return o;
}

std::string big(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);
    return s;
}

}  // namespace

TEST(WebSocketFrameParser, StreamsInAnyPieces) {
    const uint8_t oddKey[4] = {0xff, 0x00, 0x5a, 0xa5};
    std::string payload64k = big(65536), payload70k = big(70001);
    // Announces 0x01000001 = 16,777,217 bytes, one over the limit; the last four bytes are the
    // mask key.
    std::string oversized = {char(0x82), char(0xFF), 0, 0, 0, 0, 0x01, 0, 0, 0x01, 1, 2, 3, 4};
    struct Case {
        const char* what;
        std::string stream;
        Outcome want;
    } cases[] = {
        {"binary, text and continuation payloads pass; empty, pong and unknown frames do not",
         clientFrame(0x82, "hello") + clientFrame(0x82, "") + clientFrame(0x8A, "pong") + clientFrame(0x83, "odd") +
             clientFrame(0x01, "wor") + clientFrame(0x80, "ld", false),
         {"helloworld", {}, false, ""}},
        {"pings are collected, never forwarded, empty ones too",
         clientFrame(0x89, "tick") + clientFrame(0x82, "a") + clientFrame(0x89, "") + clientFrame(0x82, "b"),
         {"ab", {"tick", ""}, false, ""}},
        {"a close frame ends: nothing behind it is read",
         clientFrame(0x82, "x") + clientFrame(0x88, "\x03\xe8") + clientFrame(0x82, "never"), {"x", {}, true, ""}},
        {"an unmasked close without payload", clientFrame(0x82, "y") + std::string("\x88\x00", 2), {"y", {}, true, ""}},
        {"length forms 126 and 127, key turned across pieces",
         clientFrame(0x82, payload64k, true, oddKey) + clientFrame(0x02, payload70k) + clientFrame(0x80, "!"),
         {payload64k + payload70k + "!", {}, false, ""}},
        {"a frame announcing more than 16 MiB fails after the frames before it",
         clientFrame(0x82, "ok") + oversized + "junk", {"ok", {}, true, "frame WebSocket troppo grande"}},
        {"16 MiB exactly is a valid announcement",
         clientFrame(0x82, "a") + std::string({char(0x82), char(127), 0, 0, 0, 0, 0x01, 0, 0, 0}), {"a", {}, false, ""}},
    };
    // Pieces of 1 and 3 bytes cut through headers, lengths and keys. As 3 does not divide evenly
    // into the four-byte key, the parser has to carry its key position from one feed to the next.
    for (const auto& c : cases)
        for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(1000), std::size_t(1) << 20})
            EXPECT_EQ(run(c.stream, chunk), c.want) << c.what << ", pieces of " << chunk;
}

TEST(WebSocketFrameParser, AfterTheEndEveryFeedReportsClosed) {
    wsFrameParser p;
    wsFeedResult r;
    std::string s = clientFrame(0x88, "") + clientFrame(0x82, "late");
    // The close and the frame behind it arrive in a single feed, so the parser must stop inside
    // the piece.
    p.feed(s.data(), s.size(), r);
    EXPECT_TRUE(r.closed);
    std::string more = clientFrame(0x89, "ping");
    // The same result object is used again, so these checks also show that a feed after the end
    // leaves no payload or pings in it.
    p.feed(more.data(), more.size(), r);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.data, 0u);
    EXPECT_TRUE(r.pings.empty());
}
