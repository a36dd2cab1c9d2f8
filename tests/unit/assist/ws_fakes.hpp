#pragma once
// Stand-ins for a connection taken over from the HTTP server: one in
// memory (scripted input, recorded writes) and one over a loopback TCP
// connection, whose other end a test drives as the browser. A reply writer that hands either
// over, and the browser's side of the framing.
#include "assist/websocket.hpp"
#include "platform/async_stream.hpp"
#include "platform/http_types.hpp"
#include "platform/runtime.hpp"

#include "../loopback_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wstest {

using namespace velmio;

// Delivers `input` at most `chunk` bytes per read, then the end of the
// stream. Every write call is recorded separately.
class MemoryConn : public http::Conn {
public:
    explicit MemoryConn(std::string in, std::size_t chunkSize = 1 << 20) : input(std::move(in)), chunk(chunkSize) {}

    Result<std::size_t> read(char* buf, std::size_t n) override {
        ++reads;
        if (closed) return Error::make("read: connessione chiusa");
        std::size_t k = std::min({n, chunk, input.size() - pos});
        std::memcpy(buf, input.data() + pos, k);
        pos += k;
        return k;
    }
    Error write(std::string_view data) override {
        std::lock_guard lk(mu);
        if (closed || failWrites) return Error::make("write: broken pipe");
        writes.emplace_back(data);
        return {};
    }
    Error close() override {
        if (closed.exchange(true)) return Error::make("close: connessione già chiusa");
        return {};
    }
    http::Endpoint localAddr() const override { return {"127.0.0.1", 8090}; }
    http::Endpoint remoteAddr() const override { return {"192.0.2.10", 50000}; }
    bool secure() const override { return false; }

    std::string joined() const {
        std::string out;
        for (const auto& w : writes) out += w;
        return out;
    }

    std::string input;
    std::size_t chunk;
    std::size_t pos = 0;
    int reads = 0;
    bool failWrites = false;
    std::atomic<bool> closed{false};
    std::mutex mu;
    std::vector<std::string> writes;
};

// One end of a loopback connection; `pre` is delivered first, as the bytes
// the HTTP server had buffered past the request.
class SocketConn : public http::Conn {
public:
    explicit SocketConn(velmio::loopback::tcp::socket s, std::string pre = {}) : sock_(std::move(s)), pre_(std::move(pre)) {}

    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (prePos_ < pre_.size()) {
            std::size_t k = std::min(n, pre_.size() - prePos_);
            std::memcpy(buf, pre_.data() + prePos_, k);
            prePos_ += k;
            return k;
        }
        boost::system::error_code ec;
        std::size_t k = sock_.read_some(boost::asio::buffer(buf, n), ec);
        if (ec == boost::asio::error::eof) return std::size_t(0);
        if (ec) return Error::make("read: " + ec.message());
        return k;
    }
    Error write(std::string_view data) override {
        std::lock_guard lk(mu_);
        boost::system::error_code ec;
        boost::asio::write(sock_, boost::asio::buffer(data.data(), data.size()), ec);
        if (ec) return Error::make("write: " + ec.message());
        return {};
    }
    Error close() override {
        // The server's connections close on their I/O thread, a moment
        // after the call; the delay keeps that window open, as it is there.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (closed_.exchange(true)) return Error::make("close: connessione già chiusa");
        boost::system::error_code ignored;
        sock_.shutdown(velmio::loopback::tcp::socket::shutdown_both, ignored);
        return {};
    }
    http::Endpoint localAddr() const override { return {"127.0.0.1", 8090}; }
    http::Endpoint remoteAddr() const override { return {"192.0.2.10", 50000}; }
    bool secure() const override { return false; }

    // The socket goes to a stream on the runtime, as the server's own
    // connections do (it must have been made on the runtime's context).
    std::unique_ptr<platform::AsyncStream> takeStream(std::string& alreadyRead) override {
        alreadyRead = pre_.substr(prePos_);
        if (closed_.exchange(true)) return nullptr;
        return platform::makePlainStream(std::move(sock_), {});
    }

private:
    velmio::loopback::tcp::socket sock_;
    std::string pre_;
    std::size_t prePos_ = 0;
    std::mutex mu_;
    std::atomic<bool> closed_{false};
};

// A reply writer that can hand over `conn` once.
class HijackWriter : public http::ResponseRecorder {
public:
    explicit HijackWriter(std::shared_ptr<http::Conn> c) : conn(std::move(c)) {}
    bool canHijack() const override { return true; }
    Result<std::shared_ptr<http::Conn>> hijack() override {
        if (failHijack) return Error::make("hijack: connessione chiusa");
        hijacked = true;
        return conn;
    }
    std::shared_ptr<http::Conn> conn;
    bool hijacked = false;
    bool failHijack = false;
};

// A frame as a browser sends it (masked unless told otherwise).
inline std::string clientFrame(uint8_t firstByte, std::string_view payload, bool masked = true,
                               const uint8_t key[4] = nullptr) {
    static const uint8_t defaultKey[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (!key) key = defaultKey;
    std::string f;
    f.push_back(char(firstByte));
    uint64_t n = payload.size();
    uint8_t maskBit = masked ? 0x80 : 0;
    if (n <= 125) {
        f.push_back(char(maskBit | n));
    } else if (n <= 0xFFFF) {
        f.push_back(char(maskBit | 126));
        f.push_back(char(n >> 8));
        f.push_back(char(n));
    } else {
        f.push_back(char(maskBit | 127));
        for (int s = 56; s >= 0; s -= 8) f.push_back(char(n >> s));
    }
    std::string body(payload);
    if (masked) {
        f.append(reinterpret_cast<const char*>(key), 4);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(uint8_t(body[i]) ^ key[i % 4]);
    }
    return f + body;
}

// The browser's and the workstation's side: reads give up after 5 seconds,
// so that a fault fails the test instead of hanging it.
using velmio::loopback::PeerSocket;

inline void sendAll(PeerSocket& peer, std::string_view data) { ASSERT_TRUE(peer.sendAll(data)); }

// Reads until `n` bytes arrived or the stream ended or timed out.
inline std::string recvN(PeerSocket& peer, std::size_t n) { return peer.readN(n); }

// A frame reader over a socket, reusing the server's parser.
inline wsReader socketReader(PeerSocket& peer) {
    return wsReader([&peer](char* buf, std::size_t n) -> Result<std::size_t> {
        std::size_t k = peer.readSome(buf, n);
        if (k == 0 && !peer.eof()) return Error::make("read: tempo scaduto");
        return k;
    });
}

}  // namespace wstest
