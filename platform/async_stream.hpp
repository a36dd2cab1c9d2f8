#pragma once
// A connection's byte stream driven by Asio on the runtime, plain TCP or
// TLS behind one interface: the HTTP server's connection loop runs on it,
// and a connection taken over from the server (WebSocket) is handed on as
// one, so that a relay waits on it without holding a thread.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace velmio::platform {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

// Up to eight buffers of one write, copied out of whatever sequence the
// caller used, so the virtual interface takes one concrete type.
struct ConstBuffers {
    std::array<asio::const_buffer, 8> b;
    std::size_t n = 0;
    const asio::const_buffer* begin() const { return b.data(); }
    const asio::const_buffer* end() const { return b.data() + n; }
};

// The stream of one connection, plain TCP or TLS, behind one interface so
// the Beast connection loop is compiled once. Models Asio's
// AsyncReadStream and AsyncWriteStream; its executor is the connection's
// strand.
class AsyncStream {
public:
    using executor_type = asio::any_io_executor;
    virtual ~AsyncStream() = default;
    virtual executor_type get_executor() noexcept = 0;
    virtual asio::ip::tcp::socket& socket() = 0;
    virtual bool secure() const = 0;
    virtual void handshake(DoneHandler h) = 0;
    virtual void readSome(asio::mutable_buffer b, IoHandler h) = 0;
    virtual void writeSome(const ConstBuffers& b, IoHandler h) = 0;

    // When a read or write last moved a byte (strand only): the watchdog
    // of stalled clients reads it.
    std::chrono::steady_clock::time_point lastIo{};

protected:
    // Wraps a completion so that moved bytes update lastIo. Every
    // operation is awaited while the stream lives, so `this` outlives it.
    auto tracked(IoHandler h) {
        return [this, h = std::move(h)](error_code ec, std::size_t n) mutable {
            if (n > 0) lastIo = std::chrono::steady_clock::now();
            std::move(h)(ec, n);
        };
    }

public:

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
            if (asio::mutable_buffer(*it).size() != 0) {
                first = *it;
                break;
            }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) { readSome(b, IoHandler(std::move(handler))); }, token,
            first);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
        ConstBuffers cb;
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs) && cb.n < cb.b.size();
             ++it) {
            asio::const_buffer one(*it);
            if (one.size() != 0) cb.b[cb.n++] = one;
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) { writeSome(b, IoHandler(std::move(handler))); }, token, cb);
    }

    template <class Token>
    auto async_handshake(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) { handshake(DoneHandler(std::move(handler))); }, token);
    }
};

// The socket itself when its executor is already a strand of its own (as
// the server's accept loops give every connection); otherwise the socket
// moved onto a new strand, which needs the system to detach a socket from
// its I/O context: Windows' completion ports allow that only since 8.1 and
// Wine not at all, where the connection fails (the socket comes back
// closed).
asio::ip::tcp::socket onOwnStrand(asio::ip::tcp::socket s);

// The socket goes through onOwnStrand; alreadyRead is delivered first.
std::unique_ptr<AsyncStream> makePlainStream(asio::ip::tcp::socket s, std::string alreadyRead);

}  // namespace velmio::platform
