#pragma once
// The process's one runtime: a few I/O threads for all network I/O (HTTP,
// TLS detection, WebSocket, TFTP, ProxyDHCP), each running an io_context of
// its own, and one bounded pool for blocking work (saves, ISO extraction,
// the release check, adapter listing). Nothing else in the program starts
// threads of its own for I/O; nothing is detached.
//
// Both start on first use. shutdownRuntime() stops them and joins every
// thread; the program calls it once at the end of main.
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace velmio::platform {

// An io_context of the runtime for a new socket, timer or connection. The
// runtime has one per I/O thread and hands them out in turn, so that
// connections and transfers spread over the threads while each one's
// handlers stay on one thread. Objects that belong together take their
// executor from each other (sock.get_executor()), not from here.
boost::asio::io_context& ioContext();
// The io_context with the fewest connections and transfers counted by
// IoLoad now (ties taken in turn): where a new connection or transfer
// goes, so that the busy ones spread evenly over the I/O threads.
boost::asio::io_context& leastLoadedIoContext();

// Counts one connection or transfer on the I/O thread whose io_context
// runs ex, for as long as the object lives. Executors of other contexts
// count nowhere.
class IoLoad {
public:
    explicit IoLoad(const boost::asio::any_io_executor& ex);
    ~IoLoad();
    IoLoad(const IoLoad&) = delete;
    IoLoad& operator=(const IoLoad&) = delete;

private:
    int lane_ = -1;
};

// True once shutdownRuntime() stopped the I/O threads: no handler runs any
// more.
bool runtimeStopped();
// True on the threads that run the runtime's io_contexts: blocking there
// stalls I/O.
bool onIoThread();

// Runs fn on the blocking pool. At most blockingPoolSize() tasks run at
// once; the others wait in order (back-pressure instead of more threads).
void postBlocking(std::function<void()> fn);
std::size_t blockingPoolSize();
// Tasks queued or running on the blocking pool (tests, diagnostics).
std::size_t blockingPoolLoad();

// Runs f() on the blocking pool and completes token on its associated
// executor (co_await asyncBlocking(f, use_awaitable) in a coroutine).
template <class F, class Token>
auto asyncBlocking(F f, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [](auto handler, F fn) {
            auto ex = boost::asio::get_associated_executor(handler, ioContext().get_executor());
            // Completion handlers may be move-only; the pool takes copyable
            // functions, so the pair is shared.
            using H = decltype(handler);
            auto task = std::make_shared<std::pair<F, H>>(std::move(fn), std::move(handler));
            postBlocking([task, ex]() {
                task->first();
                boost::asio::post(ex, std::move(task->second));
            });
        },
        token, std::move(f));
}

// Marks the calling thread, while the object lives, as waiting for work
// that another thread does (the store's group commit). On a pool thread the
// pool may meanwhile run another task in its place, so that tasks waiting
// for one shared write do not use up the bound; the pool never has more
// than 128 threads. Elsewhere it does nothing.
class BlockingWait {
public:
    BlockingWait();
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

private:
    bool counted_;
};

// Stops the io threads and the pool and joins them. Pending blocking tasks
// still run before the pool's threads end. Idempotent; nothing may use the
// runtime afterwards.
void shutdownRuntime();

}  // namespace velmio::platform
