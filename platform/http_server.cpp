// Listeners, the server object and the lane of streaming handlers.
#include "platform/http_server.hpp"

#include "platform/asio_error.hpp"
#include "platform/http_internal.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

namespace velmio::http {

namespace detail {

namespace {

// Runs fn on the I/O executor ex and waits for it (or runs it inline on an
// I/O thread, where waiting could deadlock).
template <class Ex, class F>
void runAndWait(Ex ex, F fn) {
    // On an I/O thread fn is only queued and may run after this returns; elsewhere the caller
    // sleeps until fn has run on ex.
    if (platform::onIoThread()) {
        asio::post(ex, std::move(fn));
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(ex, [&] {
        fn();
        done.set_value();
    });
    fut.wait();
}

// Accepts until the server closes, the acceptor closes or a lasting error occurs. The coroutine
// holds core and acc by shared pointer, so both stay alive for it even when the Server object is
// gone.
asio::awaitable<void> acceptLoop(std::shared_ptr<ServerCore> core, std::shared_ptr<asio::ip::tcp::acceptor> acc) {
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        error_code ec;
        // Accepted straight onto a strand of its own: moving a socket to
        // another executor later is not possible everywhere (Wine).
        asio::ip::tcp::socket s =
            co_await acc->async_accept(asio::make_strand(platform::leastLoadedIoContext()), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            {
                std::lock_guard lk(core->mu);
                if (core->closed) co_return;
            }
            if (!acc->is_open() || !platform::temporaryAcceptError(ec)) co_return;
            // Temporary errors are retried after a pause of 5 ms, then 10, 20 and so on to 640 and
            // at most 1000, so that a long shortage does not spin the loop. One accepted
            // connection resets it to 5.
            asio::steady_timer t(acc->get_executor(), pause);
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
            continue;
        }
        pause = std::chrono::milliseconds(5);
        startConnection(core, makePlainStream(std::move(s), {}));
    }
}

}  // namespace

std::size_t Lane::busy() {
    std::lock_guard lk(mu_);
    return busy_;
}

asio::any_io_executor Lane::defaultExecutor() { return platform::ioContext().get_executor(); }

// Takes a slot or queues for one. busy_ rises under the lock, but resume runs after it is let go,
// so it may come back to this Lane, whose mutex is not recursive.
void Lane::enqueue(std::function<void()> resume) {
    {
        std::lock_guard lk(mu_);
        if (busy_ >= slots_) {
            waiting_.push_back(std::move(resume));
            return;
        }
        ++busy_;
    }
    resume();
}

void Lane::release() {
    std::function<void()> next;
    {
        std::lock_guard lk(mu_);
        if (waiting_.empty()) {
            --busy_;
            return;
        }
        // busy_ stays as it is: the slot is not free in between, so a newcomer in enqueue cannot
        // overtake the queue. With 2 slots taken and one waiter, busy_ stays 2 and the waiter
        // starts.
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    // The slot passes straight to the next in line.
    next();
}

Lane& streamingLane() {
    // Half the pool but at least 2: 16 threads give 8, 3 give 2. The lane is never deleted, so a
    // Slot released late in the program's exit still finds it.
    static Lane* lane = new Lane(std::max<std::size_t>(2, platform::blockingPoolSize() / 2));
    return *lane;
}

bool ServerCore::add(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lk(mu);
    if (closed) return false;
    // Held weakly: the table lets close() reach live connections without keeping them alive.
    conns.emplace(c.get(), c);
    return true;
}

void ServerCore::remove(ConnBase* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
}

namespace {
// The server whose handler runs on this thread, if any.
thread_local const ServerCore* handlerOnThread = nullptr;
}  // namespace

// The closed test and the count share one lock, so close() either stops the handler from starting
// or waits for it. Leave undoes the count even when the handler throws.
bool ServerCore::runHandler(Request& req, ResponseWriter& w) {
    {
        std::lock_guard lk(mu);
        if (closed) return false;
        ++handlersRunning;
    }
    const ServerCore* outer = std::exchange(handlerOnThread, this);
    struct Leave {
        ServerCore* core;
        const ServerCore* outer;
        ~Leave() {
            handlerOnThread = outer;
            std::lock_guard lk(core->mu);
            // When closed, every exit notifies, not just the last: a handler that closed its own
            // server waits for a count of 1, not 0.
            if (--core->handlersRunning == 0 || core->closed) core->handlersDone.notify_all();
        }
    } leave{this, outer};
    handler(req, w);
    return true;
}

void ServerCore::waitForHandlers() {
    const int own = handlerOnThread == this ? 1 : 0;
    std::unique_lock lk(mu);
    handlersDone.wait(lk, [&] { return handlersRunning <= own; });
}

}  // namespace detail

uint16_t Listener::port() const {
    if (!acc_) return 0;
    boost::system::error_code ec;
    auto ep = acc_->local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Listener::close() {
    if (!acc_) return;
    auto* a = acc_.get();
    detail::runAndWait(a->get_executor(), [a] {
        boost::system::error_code ec;
        a->close(ec);
    });
}

Result<Listener> listenTCP(std::string_view address) {
    namespace asio = boost::asio;
    std::string addr(address);
    auto fail = [&](std::string_view op, const boost::system::error_code& ec) -> Error {
        Error cause = sysError(op, platform::errnoOf(ec));
        return Error::wrap(fmt::format("listen tcp {}: {}", addr, cause.text()), cause);
    };
    // The last colon splits, so an IPv6 host keeps its own: "::1:80" is host "::1", port 80.
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return Error::make(fmt::format("listen tcp {}: indirizzo senza porta", addr));
    std::string host = addr.substr(0, colon);
    unsigned long port = 0;
    try {
        size_t used = 0;
        port = std::stoul(addr.substr(colon + 1), &used);
        if (used != addr.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
    } catch (...) {
        return Error::make(fmt::format("listen tcp {}: porta non valida", addr));
    }
    boost::system::error_code ec;
    auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
    if (ec) return Error::make(fmt::format("listen tcp {}: indirizzo non valido", addr));
    asio::ip::tcp::endpoint ep(ip, uint16_t(port));

    auto acc = std::make_unique<asio::ip::tcp::acceptor>(asio::make_strand(platform::ioContext()));
    acc->open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
#ifndef _WIN32
    // A restarted server takes its port back at once, past connections of
    // the old one still in TIME_WAIT. Windows rebinds such a port anyway,
    // and there the option would let this socket share a port that another
    // program is listening on instead of failing with "address in use".
    acc->set_option(asio::socket_base::reuse_address(true), ec);
#endif
    acc->bind(ep, ec);
    if (ec) return fail("bind", ec);
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return Listener(std::move(acc));
}

Server::Server(Handler handler, ServerOptions opts) : core_(std::make_shared<detail::ServerCore>()) {
    core_->handler = std::move(handler);
    core_->opts = opts;
}

Server::~Server() { close(); }

void Server::serve(Listener l) {
    if (!l.acc_) return;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acc(std::move(l.acc_));
    {
        std::lock_guard lk(core_->mu);
        if (core_->closed) {
            boost::system::error_code ec;
            acc->close(ec);  // no operation is pending on it yet
            return;
        }
        // Listed under the same lock as the test, so a concurrent close() either is seen here or
        // finds this acceptor.
        core_->acceptors.push_back(acc);
    }
    auto ex = acc->get_executor();
    boost::asio::co_spawn(ex, detail::acceptLoop(core_, acc), boost::asio::detached);
}

void Server::serveConnection(boost::asio::ip::tcp::socket sock, std::string alreadyRead) {
    detail::startConnection(core_, detail::makePlainStream(std::move(sock), std::move(alreadyRead)));
}

void Server::serveTLSConnection(boost::asio::ip::tcp::socket sock, std::shared_ptr<boost::asio::ssl::context> tls) {
    detail::startConnection(core_, detail::makeTlsStream(std::move(sock), std::move(tls)));
}

// Runs fn at once on this thread when the server is already closed, else keeps it for close().
// Either way fn is called without the lock.
void Server::onClose(std::function<void()> fn) {
    {
        std::lock_guard lk(core_->mu);
        if (!core_->closed) {
            core_->closeHooks.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

// The first call does the work; later ones return at once, without waiting. closed is set before
// all else, so no handler, connection or hook can slip in afterwards. What exists is taken out
// under the lock and dealt with after it is let go, since hooks may call closed() or onClose(),
// which lock it again.
void Server::close() {
    std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> accs;
    std::vector<std::shared_ptr<detail::ConnBase>> conns;
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lk(core_->mu);
        if (core_->closed) return;
        core_->closed = true;
        accs.swap(core_->acceptors);
        hooks.swap(core_->closeHooks);
        for (auto& [p, w] : core_->conns)
            if (auto c = w.lock()) conns.push_back(std::move(c));
        core_->conns.clear();
    }
    for (auto& a : accs) {
        auto* raw = a.get();
        // Copying a keeps the acceptor alive when runAndWait only queues the close.
        detail::runAndWait(raw->get_executor(), [a] {
            boost::system::error_code ec;
            a->close(ec);
        });
    }
    for (auto& c : conns) c->abort();
    for (auto& h : hooks) {
        // One failing hook must not keep the others, or the wait below, from running.
        try {
            h();
        } catch (...) {
        }
    }
    // Their connections are aborted, so their reads and writes fail and
    // they end soon.
    core_->waitForHandlers();
}

bool Server::closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
}

}  // namespace velmio::http
