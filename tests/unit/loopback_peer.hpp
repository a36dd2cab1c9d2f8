#pragma once
// A test's own end of loopback connections, through Asio so that one test
// source builds for Linux and Windows: a TCP listener on a free port, TCP
// and UDP sockets whose reads give up after a time limit (a fault then
// fails the test instead of hanging it), and a connected pair whose other
// end is a plain blocking socket for the code under test.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmio::loopback {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using std::chrono::milliseconds;

// Runs io until the operation started by start() completes or timeout
// passes (then the socket's operations are cancelled). True when it
// completed in time.
template <class Socket, class Start>
bool runWithDeadline(asio::io_context& io, Socket& sock, milliseconds timeout, Start start) {
    bool done = false;
    io.restart();
    start(done);
    io.run_for(timeout);
    if (done) return true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
    io.restart();
    io.run();
    return false;
}

// A connected TCP socket driven by one test thread.
class PeerSocket {
public:
    PeerSocket() : sock_(io_) {}
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    tcp::socket& socket() { return sock_; }
    auto native() { return sock_.native_handle(); }

    bool connect(uint16_t port) {
        boost::system::error_code ec;
        sock_.connect({asio::ip::address_v4::loopback(), port}, ec);
        if (!ec) sock_.set_option(tcp::no_delay(true), ec);
        return !ec;
    }

    // Sends every byte; false when the connection refused them.
    bool sendAll(std::string_view data) {
        boost::system::error_code ec;
        asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }

    // Up to n bytes, waiting at most timeout; 0 at the end of the stream,
    // on an error or when nothing came in time (eof() tells which).
    std::size_t readSome(char* buf, std::size_t n, milliseconds timeout = milliseconds(5000)) {
        if (eof_) return 0;
        std::size_t got = 0;
        bool inTime = runWithDeadline(io_, sock_, timeout, [&](bool& done) {
            sock_.async_read_some(asio::buffer(buf, n), [&](boost::system::error_code ec, std::size_t k) {
                done = true;
                got = k;
                if (ec) eof_ = true;
            });
        });
        if (!inTime) got = 0;
        return got;
    }

    // Reads until n bytes arrived, the stream ended or timeout passed.
    std::string readN(std::size_t n, milliseconds timeout = milliseconds(5000)) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        while (out.size() < n && !eof_) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            std::size_t k = readSome(buf, std::min(sizeof buf, n - out.size()), left);
            if (k == 0 && !eof_) break;
            out.append(buf, k);
        }
        return out;
    }

    // True once the peer has closed its side (or the connection failed).
    bool eof() const { return eof_; }

    void close() {
        boost::system::error_code ignored;
        sock_.close(ignored);
    }

private:
    asio::io_context io_;
    tcp::socket sock_;
    bool eof_ = false;
};

// A listener on 127.0.0.1 and a port picked by the system.
class PeerListener {
public:
    PeerListener() : acc_(io_, {asio::ip::address_v4::loopback(), 0}) {}
    uint16_t port() const { return acc_.local_endpoint().port(); }

    // The next connection, or none after timeout.
    std::unique_ptr<PeerSocket> accept(milliseconds timeout = milliseconds(5000)) {
        auto peer = std::make_unique<PeerSocket>();
        bool ok = false;
        bool inTime = runWithDeadline(io_, acc_, timeout, [&](bool& done) {
            acc_.async_accept(peer->socket(), [&](boost::system::error_code ec) {
                done = true;
                ok = !ec;
            });
        });
        if (!inTime || !ok) return nullptr;
        return peer;
    }

private:
    asio::io_context io_;
    tcp::acceptor acc_;
};

// A loopback connection: the test's end, and the other end for the code
// under test, made on the given executor (the code may hand it on to
// asynchronous use there; synchronous calls work wherever it is).
struct LoopbackPair {
    explicit LoopbackPair(const asio::any_io_executor& ex) : other(ex) {
        tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
        if (test.connect(acc.local_endpoint().port())) acc.accept(other);
    }
    PeerSocket test;
    tcp::socket other;
};

// A UDP socket on 127.0.0.1 and a free port that receives with a limit.
class PeerUDP {
public:
    PeerUDP() : sock_(io_, {asio::ip::address_v4::loopback(), 0}) {}
    uint16_t port() const { return sock_.local_endpoint().port(); }

    // The next datagram, or none after timeout.
    std::optional<std::string> receive(milliseconds timeout) {
        std::string buf(65536, '\0');
        std::optional<std::size_t> got;
        runWithDeadline(io_, sock_, timeout, [&](bool& done) {
            sock_.async_receive(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t k) {
                done = true;
                if (!ec) got = k;
            });
        });
        if (!got) return std::nullopt;
        buf.resize(*got);
        return buf;
    }

private:
    asio::io_context io_;
    udp::socket sock_;
};

}  // namespace velmio::loopback
