// gzip of replies: what is compressed, what never is, and that it decodes.
#include "platform/http_gzip.hpp"
#include "platform/http_reply.hpp"
#include "platform/http_server.hpp"
#include "platform/http_static.hpp"
#include "http_test_client.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace velmio::http {
namespace {

using testing::TestClient;
using testing::TestServer;

// Checks when a reply is compressed and that the result inflates back to the exact input. The
// header parser and the encoder are tested alone first, then a live server answers from memory,
// from a file and in streamed writes. This helper decodes with zlib directly, so the encoder is
// not judged by its own code. Compression needs both the server option and a request that accepts
// gzip; ranges, files, short replies and HEAD stay plain.
std::string gunzip(std::string_view in) {
    z_stream z{};
    // 15 selects the largest window and adding 16 accepts only the gzip wrapper, so a bare zlib
    // stream would fail.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    std::string out;
    char buf[16384];
    int rc = Z_OK;
    // Truncated input cannot loop forever: once no progress is possible, inflate returns an error
    // code and the loop ends.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    // zlib reports the end of the stream only after the checksum and length in the trailer have
    // matched.
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

TEST(HttpGzip, AcceptEncoding) {
    const std::pair<const char*, bool> cases[] = {
        {"gzip", true},          {"gzip, deflate, br", true}, {"deflate, GZIP;q=0.5", true},
        {"x-gzip", true},        {"*", true},                 {"", false},
        {"br", false},           {"gzip;q=0", false},         {"*, gzip;q=0", false},
        {"identity, *;q=0", false}, {"gzip ; q=0.000", false},
    };
    // A weight of zero is a refusal, and a named coding beats the star: "*, gzip;q=0" refuses gzip
    // although "*" alone accepts it.
    for (auto [value, want] : cases) EXPECT_EQ(acceptsGzip(value), want) << value;
}

TEST(HttpGzip, StreamedPiecesDecodeToTheInput) {
    GzipEncoder g;
    std::string in, out;
    for (int i = 0; i < 2000; ++i) {
        std::string piece = "{\"mac\":\"02:00:00:00:" + std::to_string(i) + "\"},";
        in += piece;
        // Whatever each call returns must be appended in order, as the pieces together form one
        // gzip stream.
        out += g.push(piece);
        // A flush halfway must push out pending data without ending the stream, since 999 more
        // pieces follow.
        if (i == 1000) out += g.flush();
    }
    // Writes what is still held back and the trailer; without it gunzip would never see the end of
    // the stream.
    out += g.finish();
    EXPECT_LT(out.size(), in.size() / 4);
    EXPECT_EQ(gunzip(out), in);
}

class HttpGzipServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir = std::filesystem::temp_directory_path() / ("velmio-gzip-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "page.html") << page;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string page = "<html>" + std::string(5000, 'p') + "</html>";
    std::filesystem::path dir;
};

TEST_F(HttpGzipServer, WhatIsCompressed) {
    ServerOptions o;
    // Set explicitly because compression is off by default.
    o.compressReplies = true;
    auto root = dir;
    std::string big(3 << 20, 'j');  // streamed: past the buffered reply
    TestServer s(
        [&](Request& r, ResponseWriter& w) {
            if (r.path == "/small") return writeJSON(w, 200, boost::json::object{{"ok", true}});
            if (r.path == "/big") {
                w.header().set("Content-Type", "application/json");
                // Makes 32 writes: 31 of 100000 bytes and a last one of 45728, which substr
                // shortens by itself.
                for (size_t i = 0; i < big.size(); i += 100000) (void)w.write(big.substr(i, 100000));
                return;
            }
            if (r.path == "/file") return serveFile(r, w, (root / "page.html").string());
            if (r.path == "/mem") return serveContent(r, w, "page.html", {}, page);
            writeError(w, "nulla", 404);
        },
        o);
    struct Case {
        const char* path;
        const char* extra;  // further request headers
        bool gzip;
        // Null where the content is not compared. The rows that expect gzip all set it, as the
        // size check below reads it.
        const std::string* body;
    };
    const Case cases[] = {
        {"/mem", "Accept-Encoding: gzip\r\n", true, &page},
        {"/mem", "", false, &page},
        {"/mem", "Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n", false, nullptr},
        {"/file", "Accept-Encoding: gzip\r\n", false, &page},  // sendfile replies stay as they are
        {"/big", "Accept-Encoding: gzip\r\n", true, &big},
        {"/small", "Accept-Encoding: gzip\r\n", false, nullptr},  // too short to gain
    };
    // The cases share one connection, so a reply with wrong framing would also spoil the next
    // case.
    TestClient c(s.port);
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.path) + " " + tc.extra);
        c.send(std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: h\r\n" + tc.extra + "\r\n");
        auto r = c.readResponse(false, 10000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->headers.get("Content-Encoding"), tc.gzip ? "gzip" : "");
        // Vary is expected on plain replies too, because a cache must know that the answer depends
        // on the request's Accept-Encoding.
        if (std::string(tc.path) != "/file") {
            EXPECT_EQ(r->headers.get("Vary"), "Accept-Encoding");
        }
        if (tc.body) {
            EXPECT_EQ(tc.gzip ? gunzip(r->body) : r->body, *tc.body);
        }
        if (tc.gzip) {
            // Shows that the body really shrank: the 5013-byte page must come in under 501 bytes.
            EXPECT_LT(r->body.size(), tc.body->size() / 10);
        }
    }
    // A HEAD names no coding and no body follows.
    c.send("HEAD /mem HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
    // The flag tells the client that no body follows the headers.
    auto h = c.readResponse(true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headers.get("Content-Encoding"), "");
}

TEST_F(HttpGzipServer, OffUnlessTheServerAsksForIt) {
    // Same content and same request as a compressed case above, but with default options.
    TestServer s([&](Request& r, ResponseWriter& w) { serveContent(r, w, "page.html", {}, page); });
    TestClient c(s.port);
    c.send("GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Content-Encoding"), "");
    EXPECT_FALSE(r->headers.has("Vary"));
    EXPECT_EQ(r->body, page);
}

}  // namespace
}  // namespace velmio::http
