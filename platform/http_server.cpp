// The I/O runtime, the handler pool, listeners and the server object.
#include "platform/http_server.hpp"

#include "platform/http_internal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <thread>

namespace velmio::http {

namespace detail {

namespace {

thread_local bool tlsOnIoThread = false;

// Never destroyed: detached threads may still run while the process exits.
struct Runtime {
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    Runtime() {
        // sendfile(2) has no MSG_NOSIGNAL: a client that goes away must be
        // an EPIPE error, not a signal that ends the process.
        std::signal(SIGPIPE, SIG_IGN);
        unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
        for (unsigned i = 0; i < n; ++i)
            std::thread([this] {
                tlsOnIoThread = true;
                for (;;) {
                    try {
                        ioc.run();
                        return;
                    } catch (...) {
                        // A stray exception from a completion handler must
                        // not take the I/O thread down.
                    }
                }
            }).detach();
    }
};

Runtime& runtime() {
    static Runtime* rt = new Runtime();
    return *rt;
}

// Elastic pool: a task starts on an idle thread or on a new one, so a
// blocking handler never queues behind another. Past kMaxThreads, or when
// no thread can be created, tasks wait for a free thread. Idle threads
// retire after a minute.
struct Pool {
    static constexpr size_t kMaxThreads = 4096;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<Task>> queue;
    size_t idle = 0;
    size_t threads = 0;

    void submit(std::unique_ptr<Task> t) {
        std::lock_guard lk(mu);
        queue.push_back(std::move(t));
        if (queue.size() > idle && (threads < kMaxThreads || threads == 0)) {
            try {
                std::thread([this] { work(); }).detach();
                ++threads;
                return;
            } catch (...) {
                // Out of threads: the task stays queued for a running one.
            }
        }
        cv.notify_one();
    }

    void work() {
        std::unique_lock lk(mu);
        for (;;) {
            if (queue.empty()) {
                ++idle;
                bool got = cv.wait_for(lk, std::chrono::seconds(60), [this] { return !queue.empty(); });
                --idle;
                if (!got) {
                    --threads;
                    return;
                }
            }
            auto t = std::move(queue.front());
            queue.pop_front();
            lk.unlock();
            try {
                t->run();
            } catch (...) {
            }
            t.reset();
            lk.lock();
        }
    }
};

Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

// Runs fn on the I/O executor ex and waits for it (or runs it inline on an
// I/O thread, where waiting could deadlock).
template <class Ex, class F>
void runAndWait(Ex ex, F fn) {
    if (onIoThread()) {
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

bool temporaryAcceptError(const error_code& ec) {
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
        return ec.category() == boost::system::system_category();
    default: return false;
    }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ServerCore> core, std::shared_ptr<asio::ip::tcp::acceptor> acc) {
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        error_code ec;
        asio::ip::tcp::socket s =
            co_await acc->async_accept(ioContext().get_executor(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            {
                std::lock_guard lk(core->mu);
                if (core->closed) co_return;
            }
            if (!acc->is_open() || !temporaryAcceptError(ec)) co_return;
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

bool onIoThread() { return tlsOnIoThread; }

void submitTask(std::unique_ptr<Task> t) { pool().submit(std::move(t)); }

bool ServerCore::add(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lk(mu);
    if (closed) return false;
    conns.emplace(c.get(), c);
    return true;
}

void ServerCore::remove(ConnBase* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
}

}  // namespace detail

boost::asio::io_context& ioContext() { return detail::runtime().ioc; }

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
        Error cause = sysError(op, ec.value());
        return Error::wrap(fmt::format("listen tcp {}: {}", addr, cause.text()), cause);
    };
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

    auto acc = std::make_unique<asio::ip::tcp::acceptor>(asio::make_strand(ioContext()));
    acc->open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
    acc->set_option(asio::socket_base::reuse_address(true), ec);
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
        detail::runAndWait(raw->get_executor(), [a] {
            boost::system::error_code ec;
            a->close(ec);
        });
    }
    for (auto& c : conns) c->abort();
    for (auto& h : hooks) {
        try {
            h();
        } catch (...) {
        }
    }
}

bool Server::closed() const {
    std::lock_guard lk(core_->mu);
    return core_->closed;
}

}  // namespace velmio::http
