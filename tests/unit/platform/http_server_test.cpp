// The HTTP server over real loopback sockets.
#include "platform/http_reply.hpp"
#include "platform/http_server.hpp"
#include "platform/multipart.hpp"
#include "platform/runtime.hpp"
#include "http_test_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmio::http {
namespace {

using testing::TestClient;
using testing::TestServer;
using namespace std::chrono_literals;

// Drives a real server over loopback TCP with hand-written request bytes and checks the parsed
// replies, so framing, timeouts and connection lifetime are tested as a client sees them. Most
// tests build a TestServer around their own handler, connect TestClient objects to its port, send
// text and read one response at a time. Handlers do not run on the test's thread, and what they
// capture by reference is declared before the server, so it is destroyed after it. The echo
// handler below sends the parsed request back in X- headers and its body as the reply body.
void echoHandler(Request& r, ResponseWriter& w) {
    auto body = r.readBodyAll(1 << 20);
    w.header().set("X-Path", r.path);
    w.header().set("X-Query-A", r.query().get("a"));
    w.header().set("X-Remote", r.remoteAddr.ip);
    w.header().set("X-Local", r.localAddr.str());
    w.header().set("X-Cookie", r.cookie("tc_admin_sess").value_or("-"));
    (void)w.write(body ? *body : "ERR " + body.error().text());
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer s(echoHandler);
    TestClient c(s.port);
    ASSERT_TRUE(c.connected());
    // Escapes are decoded before the handler sees them: %20 in the path and '+' in the query both
    // become a space, giving "/a b" and "x y". The wanted cookie stands second, so the lookup has
    // to split the list.
    c.send("GET /a%20b?a=x+y HTTP/1.1\r\nHost: h\r\nCookie: x=1; tc_admin_sess=abc\r\n\r\n");
    auto r1 = c.readResponse();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    EXPECT_EQ(r1->headers.get("X-Path"), "/a b");
    EXPECT_EQ(r1->headers.get("X-Query-A"), "x y");
    EXPECT_EQ(r1->headers.get("X-Remote"), "127.0.0.1");
    EXPECT_EQ(r1->headers.get("X-Local"), "127.0.0.1:" + std::to_string(s.port));
    EXPECT_EQ(r1->headers.get("X-Cookie"), "abc");
    // The handler wrote an empty string, yet the reply states a length of 0. Without it the client
    // would have to wait for a close to know that the body had ended.
    EXPECT_EQ(r1->headers.get("Content-Length"), "0");
    EXPECT_FALSE(r1->headers.has("Connection"));

    // A body, then a chunked body, on the same connection.
    c.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
    auto r2 = c.readResponse();
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "hello");
    // Chunks of 3 and 2 bytes join to "abcde", and the size 0 ends the body. Each framing must
    // consume exactly its own bytes, since anything left over would be parsed as the start of the
    // next request.
    c.send("POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    auto r3 = c.readResponse();
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->body, "abcde");
    EXPECT_EQ(r3->headers.get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
}

TEST(HttpServer, Http10WithConnectionCloseAndLongCookie) {
    TestServer s([](Request& r, ResponseWriter& w) {
        (void)w.write(r.version == 10 ? "ten" : "eleven");
    });
    TestClient c(s.port);
    // A header line of over 6000 bytes must still be accepted; the limit that answers 431 is
    // tested further down with 1,100,000 bytes.
    std::string cookie(6000, 'c');
    // No Host line is sent: HTTP/1.0 does not require one, and boot loaders speak this version.
    c.send("GET /boot/vmlinuz HTTP/1.0\r\nConnection: close\r\nCookie: _Syslinux_ip=" + cookie + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ten");
    EXPECT_EQ(r->headers.get("Connection"), "close");
    // waitClosed() is true only on end of stream, so a server that merely goes quiet for 2 seconds
    // fails here.
    EXPECT_TRUE(c.waitClosed(2000));

    // HTTP/1.1 with a Host without port (as GRUB sends it).
    TestClient g(s.port);
    g.send("GET /boot/x HTTP/1.1\r\nHost: 192.168.1.10\r\n\r\n");
    auto rg = g.readResponse();
    ASSERT_TRUE(rg);
    EXPECT_EQ(rg->body, "eleven");
}

// After a parse error the end of the request is unknown, so the server answers and closes instead
// of looking for another request on that connection.
TEST(HttpServer, MalformedRequestsGet400AndTheServerGoesOn) {
    TestServer s([](Request&, ResponseWriter& w) { (void)w.write("ok"); });
    // In order: a line that is no request line, a header without a colon, an invalid percent
    // escape, a length that is not a number, and an empty request target.
    const char* bad[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n",
        "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
        "GET  HTTP/1.1\r\n\r\n",
    };
    for (const char* req : bad) {
        // Each case needs its own connection because the previous one was closed with its error
        // reply.
        TestClient c(s.port);
        c.send(req);
        auto r = c.readResponse();
        ASSERT_TRUE(r) << req;
        EXPECT_EQ(r->status, 400) << req;
        EXPECT_EQ(r->body, "400 Bad Request");
        EXPECT_TRUE(c.waitClosed(2000));
    }
    TestClient big(s.port);
    // An oversized header has its own status, 431, which keeps it apart from the syntax errors
    // above.
    big.send("GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1100000, 'a') + "\r\n\r\n");
    auto rb = big.readResponse();
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->status, 431);

    // A new connection that is served normally shows that the errors ended only the connections
    // they came from.
    TestClient ok(s.port);
    ok.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = ok.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
}

TEST(HttpServer, HeaderTimeoutCutsAHalfHeader) {
    TestServer s([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, ServerOptions{300ms});
    TestClient half(s.port);
    // The blank line that ends the header is left out, so the handler never runs and only the
    // timeout can end this connection.
    half.send("GET / HTTP/1.1\r\nHost: h\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(half.waitClosed(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The lower bound is 250 ms, not 300, because t0 is taken after the send and the server's
    // limit may already be running by then.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

    // A kept-alive connection may idle longer than the timeout between
    // requests; the limit starts with the next request's first byte.
    TestClient idle(s.port);
    idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(idle.readResponse());
    // 500 ms is longer than the 300 ms limit, so a limit counted from the previous reply would
    // close the connection here.
    std::this_thread::sleep_for(500ms);
    idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = idle.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
}

TEST(HttpServer, BlockingHandlerDoesNotStallOthersNorDoIdleConnections) {
    std::promise<void> release;
    // The handler holds its own copy of a shared_future, so several calls could wait on it and one
    // set_value() would release them all.
    std::shared_future<void> released = release.get_future().share();
    TestServer s([released](Request& r, ResponseWriter& w) {
        if (r.path == "/block") released.wait();
        (void)w.write("done");
    });
    std::vector<std::unique_ptr<TestClient>> idle;
    // Client and server live in one process, so these connections take about two descriptors each;
    // the process limit has to allow some 2000.
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<TestClient>(s.port));
        ASSERT_TRUE(idle.back()->connected());
    }
    TestClient blocked(s.port);
    blocked.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
    TestClient fast(s.port);
    fast.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    // The reply must arrive while /block is still waiting, since release is set only afterwards. A
    // server that ran handlers one after another would time out here.
    auto r = fast.readResponse(false, 3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
    // Has to come before the blocked reply is read, and before the server is destroyed, because
    // closing waits for running handlers.
    release.set_value();
    auto rb = blocked.readResponse();
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->body, "done");
}

// Handlers that defer their reply return at once: more of them wait than
// the pool has threads, the others are still served, and each deferred
// reply goes out when another thread completes it (a 500 when it is dropped
// without completion), after which its connection goes on.
TEST(HttpServer, DeferredRepliesHoldNoPoolThreadWhileTheyWait) {
    // Guards waiting, which handlers on several threads fill while the test polls its size.
    std::mutex mu;
    std::map<std::string, DeferredReply> waiting;
    TestServer s([&](Request& r, ResponseWriter& w) {
        if (r.path != "/defer") return (void)w.write("done");
        DeferredReply d = w.deferReply();
        ASSERT_TRUE(d);
        // The first call took the reply over, so a second one must yield an empty handle; two
        // valid handles could both try to answer one request.
        EXPECT_FALSE(w.deferReply()) << "once only";
        std::lock_guard g(mu);
        waiting.emplace(r.query().get("n"), std::move(d));
    });
    // Four more than the pool can run at once: with 8 threads, 12 requests. If a waiting reply
    // kept its thread, the last four would never reach the handler and waiting would stay at 8.
    const size_t n = platform::blockingPoolSize() + 4;
    std::vector<std::unique_ptr<TestClient>> deferred;
    for (size_t i = 0; i < n; ++i) {
        deferred.push_back(std::make_unique<TestClient>(s.port));
        ASSERT_TRUE(deferred.back()->connected());
        deferred.back()->send("GET /defer?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    // Polls for at most 500 x 10 ms = 5 seconds. The lock is released before each sleep, or the
    // handlers could not insert their replies.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard g(mu);
            if (waiting.size() == n) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    TestClient fast(s.port);
    fast.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    auto rf = fast.readResponse(false, 3000);
    ASSERT_TRUE(rf);
    EXPECT_EQ(rf->body, "done");

    std::map<std::string, DeferredReply> all;
    {
        std::lock_guard g(mu);
        ASSERT_EQ(waiting.size(), n);
        // The replies are moved out under the lock and completed without it, so no completion runs
        // while mu is held.
        all.swap(waiting);
    }
    // Completed by another thread, as a store's writer would.
    std::thread([&all] {
        for (auto& [id, reply] : all)
            if (id != "0") reply.complete([](ResponseWriter& w) {
                w.header().set("Content-Type", "text/plain; charset=utf-8");
                (void)w.write("late");
            });
        // Reply "1" was completed in the loop, so this call must do nothing; the check below still
        // expects "late" from it. n is at least 4, so both keys used here exist and operator[]
        // adds no entry.
        all["1"].complete([](ResponseWriter& w) { (void)w.write("second call"); });
        // Assigning an empty handle destroys the pending one, and that must send the 500 rather
        // than leave the client waiting.
        all["0"] = DeferredReply();  // dropped
    }).join();
    for (size_t i = 0; i < n; ++i) {
        auto r = deferred[i]->readResponse(false, 3000);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, i == 0 ? 500 : 200) << i;
        if (i == 0) continue;
        EXPECT_EQ(r->body, "late") << i;
        EXPECT_EQ(r->headers.get("Content-Length"), "4") << i;
    }
    // Uses a connection whose reply was deferred, to show that it returned to normal keep-alive
    // service.
    deferred[1]->send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    auto again = deferred[1]->readResponse(false, 3000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "done");
}

TEST(HttpServer, CloseEndsIdleConnectionsAndFreesThePort) {
    auto s = std::make_unique<TestServer>([](Request&, ResponseWriter& w) { (void)w.write("ok"); });
    uint16_t port = s->port;
    TestClient a(port);
    a.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(a.readResponse());
    TestClient b(port);  // connected, never sent anything
    // Gives the server time to accept b, so that close() meets it as an idle connection and not as
    // one still queued on the listener.
    std::this_thread::sleep_for(50ms);
    bool hookRan = false;
    s->server->onClose([&] { hookRan = true; });
    s->server->close();
    // hookRan is a plain bool read right after close(), so the hook must have finished before
    // close() returned.
    EXPECT_TRUE(hookRan);
    EXPECT_TRUE(a.waitClosed(1000));
    EXPECT_TRUE(b.waitClosed(1000));
    // The TestServer object still exists here, so binding again works only if close() itself
    // released the listening socket.
    auto again = listenTCP("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(again.ok()) << again.error().text();
}

// What a handler uses may be destroyed once close() returned: close()
// waits for the handlers still running (their connections aborted), while
// a handler that closes its own server does not wait for itself.
TEST(HttpServer, CloseWaitsForRunningHandlersButNotForTheCaller) {
    std::promise<void> entered;
    std::atomic<bool> returned{false};
    auto s = std::make_unique<TestServer>([&](Request& r, ResponseWriter& w) {
        if (r.path == "/slow") {
            entered.set_value();
            std::this_thread::sleep_for(300ms);
            (void)w.write("late");
            // Set as the handler's last step, 300 ms after entered. The check after close() can
            // find it true only if close() waited.
            returned = true;
        }
    });
    TestClient slow(s->port);
    slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // Without this wait close() could run before the handler had started, and there would be
    // nothing to wait for.
    entered.get_future().wait();
    s->server->close();
    EXPECT_TRUE(returned.load());

    Server* self = nullptr;
    std::atomic<bool> closedItself{false};
    TestServer own([&](Request&, ResponseWriter&) {
        self->close();
        closedItself = true;
    });
    // The handler needs the server's address, which exists only after construction. It is stored
    // before the request is sent, so the handler never sees the null value.
    self = own.server.get();
    TestClient c(own.port);
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c.waitClosed(3000));
    // The client can see the connection end before the handler has left close() and set the flag,
    // so the flag is polled for up to 3 seconds.
    for (int i = 0; i < 300 && !closedItself; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closedItself.load());
}

TEST(HttpServer, ListenReportsAddressInUse) {
    auto first = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(first.ok());
    // first is still open and holds the port the system picked, so this bind has to fail whatever
    // else runs on the machine.
    auto second = listenTCP("127.0.0.1:" + std::to_string(first->port()));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().sysCode(), EADDRINUSE);
    EXPECT_EQ(second.error().text(),
              "listen tcp 127.0.0.1:" + std::to_string(first->port()) + ": bind: address already in use");
}

TEST(HttpServer, HijackKeepsBytesSentBehindTheRequest) {
    std::promise<std::string> got;
    TestServer s([&](Request& r, ResponseWriter& w) {
        auto conn = w.hijack();
        if (!conn) {
            writeError(w, conn.error().text(), 500);
            return;
        }
        // The thread outlives the handler, and r and w with it, so the connection handle and the
        // path are copied. got is taken by reference because the test waits for its value.
        std::thread([c = *conn, &got, path = r.path] {
            (void)c->write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
            std::string in;
            char b[64];
            // Ten bytes are "FRAME" plus "-MORE". The first five may already have been read along
            // with the request header, and losing them would leave this loop waiting for input
            // that never comes.
            while (in.size() < 10) {
                auto n = c->read(b, sizeof b);
                if (!n || *n == 0) break;
                in.append(b, *n);
            }
            (void)c->write("echo:" + in);
            got.set_value(path + " " + in);
            (void)c->close();
        }).detach();
    });
    TestClient c(s.port);
    // The first frame's bytes travel in the same packet as the request.
    c.send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\nFRAME");
    auto r = c.readResponse(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    c.send("-MORE");
    // readAll() returns at end of stream, so this also needs the thread to close the connection
    // after its echo.
    EXPECT_EQ(c.readAll(3000), "echo:FRAME-MORE");
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "/ws FRAME-MORE");
}

// A relay ends a taken-over connection from one thread while another is
// blocked on it: close() must wake a blocked read and a blocked write.
TEST(HttpServer, HijackedCloseWakesBlockedReadAndWrite) {
    std::promise<bool> readWoke, writeWoke;
    TestServer s([&](Request&, ResponseWriter& w) {
        auto conn = w.hijack();
        if (!conn) return;
        auto c = *conn;
        (void)c->write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
        std::thread reader([c, &readWoke] {
            char b[16];
            auto n = c->read(b, sizeof b);  // the client never sends
            readWoke.set_value(!n || *n == 0);
        });
        std::thread writer([c, &writeWoke] {
            // Far more than the socket buffers hold while the client reads nothing.
            Error e = c->write(std::string(64 << 20, 'x'));
            // An Error converts to true when it holds a failure, so true means that the write was
            // broken off and did not complete.
            writeWoke.set_value(bool(e));
        });
        // Lets both threads block before close() is called; otherwise they could find the
        // connection already closed and prove nothing about waking.
        std::this_thread::sleep_for(200ms);
        (void)c->close();
        // The handler stays until both threads have ended, so neither uses a captured promise
        // after the test is over.
        reader.join();
        writer.join();
    });
    TestClient c(s.port);
    c.send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n");
    auto r = readWoke.get_future(), wr = writeWoke.get_future();
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(r.get());
    ASSERT_EQ(wr.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(wr.get());
}

TEST(HttpServer, LargeReplyIsChunkedAndHeadHasNoBody) {
    std::string big(200000, 'x');
    TestServer s([&](Request&, ResponseWriter& w) { (void)w.write(big); });
    TestClient c(s.port);
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->body, big);
    c.send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
    // The true tells the client that no body follows. Otherwise it would trust the Content-Length
    // and wait for 200000 bytes that a HEAD reply does not carry.
    auto h = c.readResponse(true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->headers.get("Content-Length"), "200000");
    c.send("GET / HTTP/1.0\r\n\r\n");  // no chunking for HTTP/1.0: the close ends the body
    auto r10 = c.readResponse();
    ASSERT_TRUE(r10);
    EXPECT_EQ(r10->body.size(), big.size());
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    TestServer s(echoHandler);
    TestClient c(s.port);
    // Sends the header alone and holds back the four bytes, as a client does that waits for
    // permission. The server must send the interim 100 first, or both sides would wait for each
    // other.
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto cont = c.readResponse(true);
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    c.send("data");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "data");
}

TEST(HttpServer, ReadBodyAllEnforcesItsLimit) {
    TestServer s([](Request& r, ResponseWriter& w) {
        auto b = r.readBodyAll(4);
        if (!b) return writeError(w, b.error().text(), 400);
        (void)w.write(*b);
    });
    TestClient c(s.port);
    // Ten bytes against a limit of 4: the read must fail as a whole instead of handing the handler
    // a body cut to "0123".
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "corpo della richiesta troppo grande\n");
}

TEST(HttpServer, MultipartUploadIsStreamedAndTheConnectionStaysUsable) {
    TestServer s([](Request& r, ResponseWriter& w) {
        auto mr = MultipartReader::forRequest(r);
        if (!mr) return writeError(w, mr.error().text(), 400);
        std::string summary;
        std::vector<char> buf(1 << 20);
        for (;;) {
            // The result has three states: an error, false after the last part, and true when a
            // part is ready to be read.
            auto more = mr->next();
            if (!more) return writeError(w, more.error().text(), 400);
            if (!*more) break;
            uint64_t n = 0, sum = 0;
            for (;;) {
                auto k = mr->read(buf.data(), buf.size());
                if (!k) return writeError(w, k.error().text(), 400);
                if (*k == 0) break;
                // Plain char may be signed, so without the cast bytes above 127 would be added as
                // negative numbers and the sums would differ.
                for (size_t i = 0; i < *k; ++i) sum += static_cast<unsigned char>(buf[i]);
                n += *k;
            }
            summary += mr->part().formName + "/" + mr->part().fileName + ":" + std::to_string(n) + ":" +
                       std::to_string(sum) + " ";
        }
        (void)w.write(summary);
    });
    // The 3 extra bytes keep the size from being a multiple of the 1 MiB buffer, so a short last
    // read is covered as well.
    std::string file(5 * 1024 * 1024 + 3, '\0');
    uint64_t sum = 0;
    for (size_t i = 0; i < file.size(); ++i) {
        // The values run through 0 to 250 and repeat every 251 bytes, so the data also holds
        // zeros, line breaks and dashes that the boundary search must not mistake for a delimiter.
        file[i] = char(i * 31 % 251);
        sum += static_cast<unsigned char>(file[i]);
    }
    std::string body = "--B0undary\r\nContent-Disposition: form-data; name=\"iso\"; filename=\"os.iso\"\r\n\r\n" +
                       file + "\r\n--B0undary--\r\n";
    TestClient c(s.port);
    c.send("POST /api/admin/upload-iso HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=B0undary\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = c.readResponse(false, 20000);
    ASSERT_TRUE(r);
    // The line break before the closing boundary belongs to the delimiter; counted as file data it
    // would make the size two bytes too large.
    EXPECT_EQ(r->body, "iso/os.iso:" + std::to_string(file.size()) + ":" + std::to_string(sum) + " ");
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nno");
    auto bad = c.readResponse();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "richiesta non in formato multipart/form-data\n");
    // The unread two-byte body was drained: the connection serves on.
    c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 7\r\n\r\n--x--\r\n");
    // The body is only the closing boundary, 7 bytes with its line break. A form without parts is
    // valid and gives an empty summary, not an error.
    auto empty = c.readResponse();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200);
}

}  // namespace
}  // namespace velmio::http
