#include "console/dual_listener.hpp"

#include "platform/asio_error.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

namespace velmio {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct DualState {
    std::weak_ptr<http::Server> server;
    std::shared_ptr<asio::ssl::context> tls;
    std::chrono::milliseconds firstByteTimeout;
    std::atomic<bool> done{false};
    http::Listener listener;
};

// sorting counts the connection on its I/O thread until its stream does:
// a burst of connections then spreads over the threads as it is accepted.
asio::awaitable<void> classify(std::shared_ptr<DualState> st, tcp::socket sock,
                               [[maybe_unused]] std::unique_ptr<platform::IoLoad> sorting) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(st->firstByteTimeout);
    unsigned char first = 0;
    boost::system::error_code peekErr, timerErr;
    // Whichever finishes first cancels the other.
    auto winner = co_await (
        sock.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek,
                           asio::redirect_error(asio::use_awaitable, peekErr)) ||
        timer.async_wait(asio::redirect_error(asio::use_awaitable, timerErr)));
    boost::system::error_code ignored;
    if (winner.index() != 0 || peekErr || std::get<0>(winner) == 0 || st->done.load()) {
        sock.close(ignored);
        co_return;
    }
    auto server = st->server.lock();
    if (!server || server->closed()) {
        sock.close(ignored);
        co_return;
    }
    if (first == 0x16 && st->tls) server->serveTLSConnection(std::move(sock), st->tls);
    else server->serveConnection(std::move(sock));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<DualState> st) {
    auto& acc = st->listener.acceptor();
    while (!st->done.load()) {
        boost::system::error_code ec;
        // Each connection gets its own strand so sorting and serving run in
        // parallel on the I/O threads.
        tcp::socket sock(asio::make_strand(platform::leastLoadedIoContext()));
        co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // A temporary failure must not end the console for good: wait
            // a moment and accept again. Any other failure (the listener
            // was closed) ends the loop.
            if (platform::temporaryAcceptError(ec) && !st->done.load()) {
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            break;
        }
        boost::system::error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        auto ex = sock.get_executor();
        auto sorting = std::make_unique<platform::IoLoad>(ex);
        asio::co_spawn(ex, classify(st, std::move(sock), std::move(sorting)), asio::detached);
    }
    st->done.store(true);
}

}  // namespace

void serveDualProtocol(const std::shared_ptr<http::Server>& server, http::Listener listener,
                       std::shared_ptr<asio::ssl::context> tls, std::chrono::milliseconds firstByteTimeout) {
    if (!listener) return;
    auto st = std::make_shared<DualState>();
    st->server = server;
    st->tls = std::move(tls);
    st->firstByteTimeout = firstByteTimeout;
    st->listener = std::move(listener);
    server->onClose([st] {
        st->done.store(true);
        st->listener.close();
    });
    auto ex = st->listener.acceptor().get_executor();
    asio::co_spawn(ex, acceptLoop(st), asio::detached);
}

}  // namespace velmio
