// The static-file responder: ranges, conditionals, HEAD, content types.
#include "platform/http_static.hpp"
#include "http_test_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace velmio::http {
namespace {

using namespace std::chrono_literals;

// Checks the static responder at two levels: serveContent and MemoryTree are called directly with
// a hand-built Request and a recorder, while serveFile runs behind a real loopback server. The
// direct tests are mostly tables of cases that share one fixed time and a ten-byte content. The
// wire tests take their files from a temporary directory that the fixture creates and removes
// around each test.
const SystemTime kMod = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
// The same instant as kMod in HTTP date form, which has whole seconds. The two must be changed
// together, as the conditional cases compare them for equality.
const char* kModText = "Sun, 06 Nov 1994 08:49:37 GMT";
// Each digit equals its own offset, so an expected range can be read off directly: bytes 2-4 are
// "234".
const std::string kData = "0123456789";

// Runs one request without a socket and returns what was recorded. The name serves as both the
// request path and the name given to serveContent.
ResponseRecorder serveWith(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET",
                           std::string name = "file.bin") {
    Request r;
    r.method = method;
    r.path = "/" + name;
    for (auto& [k, v] : headers) r.headers.add(k, v);
    ResponseRecorder w;
    serveContent(r, w, name, kMod, kData);
    return w;
}

TEST(HttpStatic, Ranges) {
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"", 200, "0123456789", ""},
        {"bytes=0-", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-100", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"bytes= 1-1 ", 206, "1", "bytes 1-1/10"},
        {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=5-2", 416, "invalid range\n", ""},
        {"bytes=x-", 416, "invalid range\n", ""},
        {"items=0-1", 416, "invalid range\n", ""},
        {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: whole content
    };
    for (auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (*c.range) h.emplace_back("Range", c.range);
        auto w = serveWith(h);
        EXPECT_EQ(w.code, c.status) << c.range;
        EXPECT_EQ(w.body, c.body) << c.range;
        EXPECT_EQ(w.headers.get("Content-Range"), c.contentRange) << c.range;
        // A 416 carries an error text instead of content, so the length and Accept-Ranges are
        // checked only for the served cases.
        if (c.status != 416) {
            EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(std::strlen(c.body))) << c.range;
            EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
        }
    }
}

TEST(HttpStatic, ConditionalRequests) {
    // If-Modified-Since one second before kMod counts as modified and gives 200; an unreadable
    // date or a POST makes the header ignored. If-Range needs an exact match: even a later date
    // drops the range and sends the whole content with 200.
    struct Case {
        const char* method;
        const char* header;
        const char* value;
        const char* range;
        int status;
    } cases[] = {
        {"GET", "If-Modified-Since", kModText, "", 304},
        {"HEAD", "If-Modified-Since", kModText, "", 304},
        {"GET", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", "", 200},
        {"GET", "If-Modified-Since", "not a date", "", 200},
        {"POST", "If-Modified-Since", kModText, "", 200},
        {"GET", "If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT", "", 412},
        {"GET", "If-Range", kModText, "bytes=0-1", 206},
        {"GET", "If-Range", "Mon, 07 Nov 1994 08:49:37 GMT", "bytes=0-1", 200},
        {"GET", "If-Range", "\"etag\"", "bytes=0-1", 200},
        {"GET", "If-None-Match", "*", "", 304},
    };
    for (auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h{{c.header, c.value}};
        if (*c.range) h.emplace_back("Range", c.range);
        auto w = serveWith(h, c.method);
        EXPECT_EQ(w.code, c.status) << c.header << ": " << c.value;
        EXPECT_EQ(w.headers.get("Last-Modified"), kModText);
        // A 304 tells the client to use its cached copy, so it has no body and none of the headers
        // that describe one.
        if (c.status == 304) {
            EXPECT_EQ(w.body, "");
            EXPECT_FALSE(w.headers.has("Content-Length"));
            EXPECT_FALSE(w.headers.has("Content-Type"));
        }
    }
}

TEST(HttpStatic, ContentTypes) {
    struct Case {
        const char* name;
        // A std::string, because some samples contain zero bytes; those are built with an explicit
        // length, as a plain literal would end at the first zero. A known extension decides the
        // type in any letter case, and for the other names the data does.
        std::string data;
        const char* type;
    } cases[] = {
        {"index.html", "x", "text/html; charset=utf-8"},
        {"app.JS", "x", "text/javascript; charset=utf-8"},
        {"it.json", "x", "application/json"},
        {"icon.svg", "x", "image/svg+xml"},
        {"grub.cfg", "set timeout=5\n", "text/plain; charset=utf-8"},
        {"page", "  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"vmlinuz", std::string("MZ\x00\x01\x02", 5), "application/octet-stream"},
        {"img", "\x89PNG\x0D\x0A\x1A\x0Arest", "image/png"},
        {"initrd.img", "\x1F\x8B\x08\x00", "application/x-gzip"},
        {"doc", "<?xml version='1.0'?>", "text/xml; charset=utf-8"},
        {"filesystem.squashfs", std::string("hsqs\x00\x00", 6), "application/octet-stream"},
    };
    for (auto& c : cases) {
        Request r;
        r.method = "GET";
        ResponseRecorder w;
        serveContent(r, w, c.name, {}, c.data);
        EXPECT_EQ(w.headers.get("Content-Type"), c.type) << c.name;
        EXPECT_FALSE(w.headers.has("Last-Modified"));  // unknown time
    }
}

class HttpStaticFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes that run in parallel out of each
        // other's directories.
        dir = std::filesystem::temp_directory_path() /
              ("velmio_http_static_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir / "sub");
        content.resize(3 * 1024 * 1024);
        // The letters repeat every 26 bytes, which does not divide 64 KiB, so a block sent from an
        // offset wrong by 64 KiB would not match.
        for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + (i * 7) % 26);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test opens the file.
        std::ofstream(dir / "vmlinuz", std::ios::binary) << content;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string content;
};

TEST_F(HttpStaticFile, ServesFilesOverTheWire) {
    auto root = dir;
    // The leading slash has to go: joining a path with an absolute one discards the left side, so
    // root / "/vmlinuz" would point outside the directory.
    testing::TestServer s([root](Request& r, ResponseWriter& w) { serveFile(r, w, (root / r.path.substr(1)).string()); });
    testing::TestClient c(s.port);
    c.send("GET /vmlinuz HTTP/1.1\r\nHost: h\r\n\r\n");
    auto whole = c.readResponse();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), content.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
    EXPECT_TRUE(whole->body == content);
    EXPECT_FALSE(whole->headers.get("Last-Modified").empty());

    // A 64 KiB range on the kept-alive connection.
    c.send("GET /vmlinuz HTTP/1.1\r\nHost: h\r\nRange: bytes=1048576-1114111\r\n\r\n");
    auto part = c.readResponse();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->headers.get("Content-Range"), "bytes 1048576-1114111/3145728");
    // Both ends are included: 1114111 - 1048576 + 1 = 65536 bytes.
    EXPECT_TRUE(part->body == content.substr(1048576, 65536));

    c.send("HEAD /vmlinuz HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = c.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(content.size()));

    // A directory gets the same 404 as a missing name, so the reply does not tell them apart.
    for (const char* p : {"/sub", "/missing"}) {
        c.send(std::string("GET ") + p + " HTTP/1.1\r\nHost: h\r\n\r\n");
        auto nf = c.readResponse();
        ASSERT_TRUE(nf);
        EXPECT_EQ(nf->status, 404) << p;
        EXPECT_EQ(nf->body, "404 page not found\n");
    }
}

TEST_F(HttpStaticFile, ADownloadTheClientDoesNotReadHoldsNoHandlerAndCloseEndsIt) {
    // 64 MiB is far more than the socket buffers take, so the transfer is stuck part-way while the
    // client does not read.
    std::string big(64 * 1024 * 1024, 'z');
    std::ofstream(dir / "big", std::ios::binary) << big;
    auto root = dir;
    std::promise<void> handlerDone;
    testing::TestServer s([&, root](Request& r, ResponseWriter& w) {
        serveFile(r, w, (root / r.path.substr(1)).string());
        // A promise can be set only once, so this server must receive a single request.
        handlerDone.set_value();
    });
    testing::TestClient c(s.port);
    c.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    // The file is sent by the connection after the handler returned.
    EXPECT_EQ(handlerDone.get_future().wait_for(2s), std::future_status::ready);
    // Waits for the first 1000 bytes, so that close() interrupts a download that has really begun.
    ASSERT_TRUE(c.fill(1000));
    s.server->close();
    EXPECT_TRUE(c.waitClosed(3000));
}

TEST(HttpStatic, MemoryTree) {
    MemoryTree t;
    t.add("locales/it.json", "{\"a\":1}", kMod);
    Request r;
    r.method = "GET";
    ResponseRecorder w;
    // The request has no path set; the entry is found by the name passed here, which has no
    // leading slash, just as it was added.
    t.serve(r, w, "locales/it.json");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "{\"a\":1}");
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    ResponseRecorder nf;
    t.serve(r, nf, "locales/xx.json");
    EXPECT_EQ(nf.code, 404);
}

}  // namespace
}  // namespace velmio::http
