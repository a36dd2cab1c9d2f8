#pragma once
// Internal pieces of the HTTP server shared by its translation units: the
// type-erased connection stream, the server's shared state and the lane of
// handlers that stream their request body. Not for use outside
// platform/http_*.
#include "platform/http_server.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmio::http::detail {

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
class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    virtual ~AnyStream() = default;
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

// The socket is moved onto a new strand; alreadyRead is delivered first.
std::unique_ptr<AnyStream> makePlainStream(asio::ip::tcp::socket s, std::string alreadyRead);
std::unique_ptr<AnyStream> makeTlsStream(asio::ip::tcp::socket s, std::shared_ptr<asio::ssl::context> ctx);

// What the server needs from a live connection.
class ConnBase {
public:
    virtual ~ConnBase() = default;
    // Shuts the connection down from any thread (posted to its strand).
    virtual void abort() = 0;
};

struct ServerCore {
    Handler handler;
    ServerOptions opts;

    std::mutex mu;
    bool closed = false;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
    std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
    std::vector<std::function<void()>> closeHooks;

    // False when the server is closed (the connection must end).
    bool add(const std::shared_ptr<ConnBase>& c);
    void remove(ConnBase* c);
};

// Starts the connection loop for a stream.
void startConnection(std::shared_ptr<ServerCore> core, std::unique_ptr<AnyStream> stream);

// A bounded number of slots taken without blocking a thread: acquire()
// completes at once while a slot is free, else when one is released (in
// order of arrival).
class Lane {
public:
    explicit Lane(std::size_t slots) : slots_(slots) {}

    class Slot {
    public:
        explicit Slot(Lane* l) : lane_(l) {}
        Slot(Slot&& o) noexcept : lane_(std::exchange(o.lane_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (lane_) lane_->release();
        }

    private:
        Lane* lane_;
    };

    template <class Token>
    auto acquire(Token&& token) {
        return asio::async_initiate<Token, void(Slot)>(
            [this](auto handler) {
                auto ex = asio::get_associated_executor(handler, defaultExecutor());
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                enqueue([this, ex, h] { asio::post(ex, [this, h] { std::move(*h)(Slot(this)); }); });
            },
            token);
    }
    std::size_t slots() const { return slots_; }
    std::size_t busy();

private:
    static asio::any_io_executor defaultExecutor();
    // resume hands a slot to its waiter on the waiter's executor.
    void enqueue(std::function<void()> resume);
    void release();

    const std::size_t slots_;
    std::mutex mu_;
    std::size_t busy_ = 0;
    std::deque<std::function<void()>> waiting_;
};
using LaneSlot = Lane::Slot;

// Requests whose body is still arriving when their handler starts (large
// uploads) share this lane: at most half of the blocking pool, so that
// clients holding such bodies leave the rest of the pool to everyone else.
Lane& streamingLane();

}  // namespace velmio::http::detail
