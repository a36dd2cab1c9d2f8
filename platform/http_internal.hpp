#pragma once
// Internal pieces of the HTTP server shared by its translation units: the
// server's shared state and the lane of handlers that stream their request
// body. Not for use outside platform/http_*.
#include "platform/async_stream.hpp"
#include "platform/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmio::http::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using platform::DoneHandler;
using platform::IoHandler;

using ConstBuffers = platform::ConstBuffers;
using AnyStream = platform::AsyncStream;

using platform::makePlainStream;
using platform::onOwnStrand;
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

    // Handlers running now: close() waits for them, so that what they use
    // (the feature behind the handler) may be destroyed once it returns.
    int handlersRunning = 0;
    std::condition_variable handlersDone;

    // False when the server is closed (the connection must end).
    bool add(const std::shared_ptr<ConnBase>& c);
    void remove(ConnBase* c);

    // Runs the handler for one request unless the server is closed; false
    // when it did not run.
    bool runHandler(Request& req, ResponseWriter& w);
    // Waits until no handler runs, but for the one on this thread (a
    // handler that closes its own server).
    void waitForHandlers();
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
