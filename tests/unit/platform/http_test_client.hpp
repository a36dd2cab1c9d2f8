#pragma once
// A raw-socket HTTP client and a server on a free loopback port, for the
// HTTP server tests: the tests control every byte on the wire.
#include "platform/http_server.hpp"

#include "../loopback_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velmio::http::testing {

struct RawResponse {
    int status = 0;
    Headers headers;
    std::string body;
};

class TestClient {
public:
    explicit TestClient(uint16_t port) { connected_ = peer_.connect(port); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return connected_; }
    // The socket itself, for a client that speaks TLS over it.
    auto native() { return peer_.native(); }

    void send(std::string_view s) { peer_.sendAll(s); }

    // Reads until at least n bytes are buffered, EOF or timeout.
    bool fill(size_t n, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (buf_.size() < n) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // True when the server closes the connection within timeoutMs
    // (buffered data is discarded).
    bool waitClosed(int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (readSome(deadline)) {
        }
        return eof_;
    }

    std::string readAll(int timeoutMs = 5000) {
        waitClosed(timeoutMs);
        std::string out = std::move(buf_);
        buf_.clear();
        return out;
    }

    // One response; the body is framed by Content-Length, chunked coding or
    // the end of the stream (noBody for HEAD and 304).
    std::optional<RawResponse> readResponse(bool noBody = false, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!readSome(deadline)) return std::nullopt;
        std::string head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        RawResponse r;
        size_t sp = head.find(' ');
        if (sp == std::string::npos) return std::nullopt;
        r.status = std::atoi(head.c_str() + sp + 1);
        size_t pos = head.find("\r\n") + 2;
        while (pos < head.size()) {
            size_t e = head.find("\r\n", pos);
            std::string line = head.substr(pos, e - pos);
            pos = e + 2;
            size_t c = line.find(':');
            if (c == std::string::npos) continue;
            std::string v = line.substr(c + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.headers.add(line.substr(0, c), v);
        }
        if (noBody || r.status == 304 || r.status == 204 || r.status / 100 == 1) return r;
        if (auto cl = r.headers.find("Content-Length")) {
            size_t n = std::stoul(*cl);
            if (!fill(n, timeoutMs)) return std::nullopt;
            r.body = buf_.substr(0, n);
            buf_.erase(0, n);
        } else if (r.headers.get("Transfer-Encoding") == "chunked") {
            for (;;) {
                size_t le;
                while ((le = buf_.find("\r\n")) == std::string::npos)
                    if (!readSome(deadline)) return std::nullopt;
                size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
                buf_.erase(0, le + 2);
                if (!fill(n + 2, timeoutMs)) return std::nullopt;
                r.body += buf_.substr(0, n);
                buf_.erase(0, n + 2);
                if (n == 0) break;
            }
        } else {
            r.body = readAll(timeoutMs);
        }
        return r;
    }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (eof_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        char b[65536];
        size_t n = peer_.readSome(b, sizeof b, left);
        if (n == 0) {
            eof_ = peer_.eof();
            return false;
        }
        buf_.append(b, n);
        return true;
    }

    velmio::loopback::PeerSocket peer_;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

// A server on 127.0.0.1 with a port picked by the system.
struct TestServer {
    explicit TestServer(Handler h, ServerOptions opts = {}) : server(std::make_unique<Server>(std::move(h), opts)) {
        auto l = listenTCP("127.0.0.1:0");
        EXPECT_TRUE(l.ok()) << l.error().text();
        port = l->port();
        server->serve(std::move(*l));
    }
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

}  // namespace velmio::http::testing
