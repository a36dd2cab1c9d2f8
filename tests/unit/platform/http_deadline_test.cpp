// Slow and hostile clients: stalled bodies are cut, moving ones never;
// handlers run on the bounded pool; refused uploads still see the reply.
#include "platform/http_reply.hpp"
#include "platform/http_server.hpp"
#include "platform/runtime.hpp"
#include "http_test_client.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmio::http {
namespace {

using testing::TestClient;
using testing::TestServer;
using namespace std::chrono_literals;

// Drives a real server through raw client connections that send late, stop reading or ignore the
// reply. Most timing rests on the 400 ms stall limit set here, with a header limit long enough to
// stay out of the way. Handlers either count the body they read, block until released, or refuse
// without reading. The pool tests fill every slot with slow requests, then look at thread counts
// or at whether another request still gets through.
ServerOptions quickStall() {
    ServerOptions o;
    o.headerTimeout = 10s;
    o.stallTimeout = 400ms;
    return o;
}

// Reads the whole body and answers with its length (or the read error).
void lengthHandler(Request& r, ResponseWriter& w) {
    std::string got;
    char buf[65536];
    for (;;) {
        auto n = r.readBody(buf, sizeof buf);
        // A body cut short arrives here as a read error, not as an end of data.
        if (!n) return writeError(w, n.error().text(), 400);
        // Zero bytes mark the end of the body; without this check the loop would never finish.
        if (*n == 0) break;
        got.append(buf, *n);
    }
    (void)w.write(std::to_string(got.size()));
}

// Only promises a body of this length. Callers send the bytes themselves and may send fewer.
std::string header(uint64_t length) {
    return "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

int threadCount() {
    int n = 0;
    // Linux lists one directory per thread of the process here; the names "." and ".." are
    // skipped. If it cannot be opened the count is 0.
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

TEST(HttpDeadline, StalledBodiesAreCutAndMovingOnesComplete) {
    struct Case {
        const char* name;
        uint64_t length;      // declared body length
        uint64_t sentFirst;   // bytes sent at once
        int trickle;          // then this many pieces, 150 ms apart (under the limit)
        bool stallAfter;      // then silence
    };
    const Case cases[] = {
        {"small body, one byte then silence", 100, 1, 0, true},
        {"large streamed body, 2 MiB then silence", 4 << 20, 2 << 20, 0, true},
        {"small body trickling", 12, 0, 12, false},
        {"large body trickling in pieces", 3 << 20, 1 << 20, 8, false},
    };
    TestServer s(lengthHandler, quickStall());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TestClient c(s.port);
        c.send(header(tc.length));
        c.send(std::string(tc.sentFirst, 'a'));
        uint64_t left = tc.length - tc.sentFirst;
        for (int i = 0; i < tc.trickle; ++i) {
            std::this_thread::sleep_for(150ms);
            // Splits what is left evenly over the pieces still to come, and the last takes any
            // remainder. For the large body 2 MiB over 8 pieces gives 262144 bytes each; for the
            // small one, 12 pieces of 1 byte.
            uint64_t piece = i + 1 == tc.trickle ? left : left / uint64_t(tc.trickle - i);
            c.send(std::string(piece, 'b'));
            left -= piece;
        }
        if (tc.stallAfter) {
            // The clock starts after the last byte is sent, slightly later than the server's own,
            // so the lower bound is 300 ms rather than the full 400.
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_TRUE(c.waitClosed(3000));
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
        } else {
            // The small body takes 12 times 150 ms, or 1.8 s, well past the limit. It completes
            // only if each arriving piece restarts the stall time.
            auto r = c.readResponse(false, 5000);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, std::to_string(tc.length));
        }
    }
}

TEST(HttpDeadline, AReplyTheClientStopsReadingIsCut) {
    // 32 MiB is far more than socket buffers normally hold, so the server's write has to wait for
    // the client. Declared before the server, the string outlives the handler that refers to it.
    std::string big(32 << 20, 'r');
    TestServer s([&](Request&, ResponseWriter& w) { (void)w.write(big); }, quickStall());
    TestClient c(s.port);
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(1500ms);  // never reads meanwhile
    // The server gave up: what it had sent arrives, then the end.
    EXPECT_TRUE(c.waitClosed(3000));
}

TEST(HttpDeadline, HandlersWaitForThePoolInsteadOfStartingThreads) {
    std::atomic<int> running{0}, peak{0};
    std::atomic<bool> release{false};
    TestServer s([&](Request& r, ResponseWriter& w) {
        int now = ++running;
        // Raises peak to now without a lock. A failed exchange reloads p: with now 3 and p 2, if
        // another thread stores 4 first, p becomes 4 and the loop ends with the higher value kept.
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        if (r.path == "/slow")
            while (!release.load()) std::this_thread::sleep_for(5ms);
        --running;
        (void)w.write("ok");
    });
    // Taken once the server is up, so threads it has already started are not counted as growth.
    const int before = threadCount();
    const size_t pool = platform::blockingPoolSize();
    std::vector<std::unique_ptr<TestClient>> slow;
    // Three times as many requests as pool threads, so at least two thirds must be waiting while
    // the first ones block.
    for (size_t i = 0; i < pool * 3; ++i) {
        slow.push_back(std::make_unique<TestClient>(s.port));
        slow.back()->send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(size_t(peak.load()), pool);
    // The pool may still grow to its full size after the first count; two more threads are
    // tolerated.
    EXPECT_LE(threadCount(), before + int(pool) + 2);
    // The checks above are EXPECT because an ASSERT would return before this line and leave the
    // handlers looping.
    release = true;
    for (auto& c : slow) {
        auto r = c->readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "ok");
    }
}

TEST(HttpDeadline, StreamedUploadsLeaveThePoolToOtherRequests) {
    // Every streaming slot is taken by an upload that stalls inside its
    // body; a request without a body is still answered at once.
    TestServer s([](Request& r, ResponseWriter& w) {
        if (r.path == "/up") return lengthHandler(r, w);
        (void)w.write("fast");
    });
    std::vector<std::unique_ptr<TestClient>> uploads;
    for (size_t i = 0; i < platform::blockingPoolSize() * 2; ++i) {
        uploads.push_back(std::make_unique<TestClient>(s.port));
        // Each upload declares 8 MiB and sends 2, so its handler stays in readBody waiting for the
        // rest.
        uploads.back()->send(header(8 << 20) + std::string(2 << 20, 'u'));
    }
    std::this_thread::sleep_for(300ms);
    TestClient fast(s.port);
    fast.send("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
    // The one-second limit is the real check: a request queued behind the stalled uploads would
    // miss it.
    auto r = fast.readResponse(false, 1000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
}

TEST(HttpDeadline, ARefusedUploadStillSeesTheReply) {
    TestServer s([](Request&, ResponseWriter& w) { writeError(w, "non autorizzato", 401); });
    for (uint64_t size : {uint64_t(8) << 20, uint64_t(24) << 20}) {
        SCOPED_TRACE(size);
        TestClient c(s.port);
        // Sending needs its own thread: it can block once the server stops reading, and the reply
        // must be read meanwhile.
        std::thread sender([&] {
            c.send(header(size));
            c.send(std::string(size, 'x'));  // the whole body, as a client that never looks
        });
        auto r = c.readResponse(false, 10000);
        // Joined before the ASSERT, since returning with a joinable thread would end the whole
        // process.
        sender.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->body, "non autorizzato\n");
    }
}

}  // namespace
}  // namespace velmio::http
