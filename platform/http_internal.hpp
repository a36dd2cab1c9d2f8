#pragma once
// Internal pieces of the HTTP server shared by its translation units: the
// type-erased connection stream, the server's shared state and the handler
// pool. Not for use outside platform/http_*.
#include "platform/http_server.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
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

// True on the threads that run ioContext(): blocking there would stall I/O.
bool onIoThread();

// The handler pool: one thread per task in flight, reused.
class Task {
public:
    virtual ~Task() = default;
    virtual void run() = 0;
};
void submitTask(std::unique_ptr<Task> t);

template <class F>
void submit(F&& f) {
    struct Impl : Task {
        explicit Impl(F&& fn) : fn(std::forward<F>(fn)) {}
        void run() override { fn(); }
        std::decay_t<F> fn;
    };
    submitTask(std::make_unique<Impl>(std::forward<F>(f)));
}

}  // namespace velmio::http::detail
