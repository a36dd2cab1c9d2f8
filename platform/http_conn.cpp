// The connection loop (the only Beast translation unit), the reply writer,
// the body reader and taken-over connections.
//
// The loop is a coroutine on the connection's strand: it reads a request
// header, hands the request to the handler pool and waits; the handler's
// blocking writer and reader post their I/O onto the strand and wait for
// it (blockingOn). When the handler returns, the loop writes what is left
// of the reply and reads the next request.
#include "platform/http_internal.hpp"
#include "platform/http_static.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace velmio::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::redirect_error;
using asio::use_awaitable;

constexpr size_t kWriteBuffer = 64 * 1024;
constexpr uint64_t kMaxDiscard = 256 * 1024;

// Runs start(complete) on the executor ex and blocks the calling (handler)
// thread until complete(ec, n) is called there.
template <class Start>
std::pair<error_code, size_t> blockingOn(const asio::any_io_executor& ex, Start&& start) {
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        error_code ec;
        size_t n = 0;
    } w;
    auto complete = [&w](error_code ec, size_t n) {
        std::lock_guard lk(w.m);
        w.ec = ec;
        w.n = n;
        w.done = true;
        w.cv.notify_one();  // under the lock: the waiter may destroy w once it sees done
    };
    asio::post(ex, [&] { start(complete); });
    std::unique_lock lk(w.m);
    w.cv.wait(lk, [&] { return w.done; });
    return {w.ec, w.n};
}

template <class F, class Token>
auto asyncOnPool(F f, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [](auto handler, F fn) {
            auto ex = asio::get_associated_executor(handler);
            submit([fn = std::move(fn), h = std::move(handler), ex]() mutable {
                fn();
                asio::post(ex, std::move(h));
            });
        },
        token, std::move(f));
}

Endpoint toEndpoint(const asio::ip::tcp::endpoint& ep) { return Endpoint{ep.address().to_string(), ep.port()}; }

Error ioError(std::string_view op, const error_code& ec) {
    if (ec == asio::error::operation_aborted) return Error::make(fmt::format("{}: connessione chiusa", op), ECANCELED);
    if (ec == asio::error::eof) return Error::make(fmt::format("{}: EOF", op));
    return Error::make(fmt::format("{}: {}", op, ec.message()), ec.category() == boost::system::system_category() ? ec.value() : 0);
}

// Sends all of data on a socket from the calling thread, waiting in poll
// while the socket is full. Shutting the socket down wakes the wait; a set
// *closed flag ends the loop before the next send.
Error sendAllOnSocket(int fd, std::string_view data, int flags, const std::atomic<bool>* closed = nullptr) {
    while (!data.empty()) {
        if (closed && closed->load()) return ioError("write", asio::error::operation_aborted);
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | flags);
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return sysError("poll", errno);
            continue;
        }
        return sysError("write", n < 0 ? errno : EPIPE);
    }
    return {};
}

std::string sanitizeHeaderValue(std::string v) {
    for (char& c : v)
        if (c == '\r' || c == '\n') c = ' ';
    return v;
}

std::string rawReply(int status, std::string_view body) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
                       statusText(status), body);
}

// ---------------------------------------------------------------------------

class HijackedConn final : public Conn {
public:
    HijackedConn(std::unique_ptr<AnyStream> s, std::string pre, Endpoint local, Endpoint remote)
        : stream_(std::move(s)), ex_(stream_->get_executor()), pre_(std::move(pre)), local_(std::move(local)),
          remote_(std::move(remote)), secure_(stream_->secure()) {}

    ~HijackedConn() override {
        if (onIoThread()) {
            // Never wait on an I/O thread: close on the strand later.
            asio::post(ex_, [s = std::shared_ptr<AnyStream>(std::move(stream_))] {
                error_code ec;
                s->socket().close(ec);
            });
            return;
        }
        (void)close();
        blockingOn(ex_, [&](auto done) {
            stream_.reset();
            done({}, 0);
        });
    }

    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (n == 0) return std::size_t(0);
        {
            std::lock_guard lk(preMu_);
            if (prePos_ < pre_.size()) {
                size_t k = std::min(n, pre_.size() - prePos_);
                std::memcpy(buf, pre_.data() + prePos_, k);
                prePos_ += k;
                return k;
            }
        }
        if (!secure_) return readDirect(buf, n);
        auto [ec, got] = blockingOn(ex_, [&](auto done) {
            if (closed_ || !stream_) return done(asio::error::operation_aborted, 0);
            stream_->async_read_some(asio::buffer(buf, n), done);
        });
        if (ec == asio::error::eof) return std::size_t(0);
        if (ec) return ioError("read", ec);
        return got;
    }

    Error write(std::string_view data) override {
        std::lock_guard lk(writeMu_);
        if (!secure_) return writeDirect(data);
        auto [ec, n] = blockingOn(ex_, [&](auto done) {
            if (closed_ || !stream_) return done(asio::error::operation_aborted, 0);
            asio::async_write(*stream_, asio::buffer(data.data(), data.size()), done);
        });
        if (ec) return ioError("write", ec);
        return {};
    }

    Error close() override {
        if (!secure_) {
            // Shut down only: a thread blocked in poll on the descriptor
            // wakes, and the descriptor is released by the destructor.
            if (directClosed_.exchange(true)) return Error::make("close: connessione già chiusa", EBADF);
            ::shutdown(fd_, SHUT_RDWR);
            return {};
        }
        auto [ec, n] = blockingOn(ex_, [&](auto done) {
            if (closed_ || !stream_) return done(asio::error::bad_descriptor, 0);
            closed_ = true;
            error_code e;
            stream_->socket().shutdown(asio::socket_base::shutdown_both, e);
            stream_->socket().close(e);
            done(e, 0);
        });
        if (ec == asio::error::bad_descriptor) return Error::make("close: connessione già chiusa", EBADF);
        if (ec) return ioError("close", ec);
        return {};
    }

    Endpoint localAddr() const override { return local_; }
    Endpoint remoteAddr() const override { return remote_; }
    bool secure() const override { return secure_; }

private:
    Result<std::size_t> readDirect(char* buf, std::size_t n) {
        for (;;) {
            if (directClosed_.load()) return ioError("read", asio::error::operation_aborted);
            ssize_t k = ::recv(fd_, buf, n, 0);
            if (k >= 0) return std::size_t(k);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return sysError("poll", errno);
                continue;
            }
            return sysError("read", errno);
        }
    }
    Error writeDirect(std::string_view data) { return sendAllOnSocket(fd_, data, 0, &directClosed_); }

    std::unique_ptr<AnyStream> stream_;  // touched on ex_ only
    asio::any_io_executor ex_;
    std::mutex preMu_;
    std::string pre_;
    size_t prePos_ = 0;
    std::mutex writeMu_;
    bool closed_ = false;  // strand only
    Endpoint local_, remote_;
    bool secure_;
    int fd_ = stream_ ? stream_->socket().native_handle() : -1;
    std::atomic<bool> directClosed_{false};
};

// ---------------------------------------------------------------------------

class ConnWriter;

class Connection final : public ConnBase, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ServerCore> c, std::unique_ptr<AnyStream> s)
        : core(std::move(c)), stream(std::move(s)), strand(stream->get_executor()), timer(strand) {
        error_code ec;
        auto l = stream->socket().local_endpoint(ec);
        if (!ec) local = toEndpoint(l);
        auto r = stream->socket().remote_endpoint(ec);
        if (!ec) remote = toEndpoint(r);
        secure = stream->secure();
    }

    void abort() override {
        asio::post(strand, [self = shared_from_this()] { self->abortNow(); });
    }

    static asio::awaitable<void> run(std::shared_ptr<Connection> self);

    // Strand only.
    void abortNow() {
        if (aborted || hijacked || !stream) return;
        aborted = true;
        cutNow();
    }
    void cutNow() {
        ++timerGen;
        timer.cancel();
        error_code ec;
        stream->socket().shutdown(asio::socket_base::shutdown_both, ec);
        stream->socket().cancel(ec);
    }
    void armTimer() {
        auto d = core->opts.headerTimeout;
        if (d.count() <= 0) return;
        uint64_t gen = ++timerGen;
        timer.expires_after(d);
        timer.async_wait([w = weak_from_this(), gen](error_code ec) {
            auto self = w.lock();
            if (ec || !self || self->timerGen != gen) return;
            self->timedOut = true;
            self->cutNow();
        });
    }
    void cancelTimer() {
        ++timerGen;
        timer.cancel();
    }

    template <class Start>
    std::pair<error_code, size_t> blocking(Start&& start) {
        return blockingOn(strand, [&](auto done) {
            if (aborted || hijacked || !stream) return done(asio::error::operation_aborted, 0);
            start(done);
        });
    }

    asio::awaitable<bool> discardBody(bool continueSent);

    std::shared_ptr<ServerCore> core;
    std::unique_ptr<AnyStream> stream;
    asio::any_io_executor strand;
    beast::flat_buffer buf;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
    asio::steady_timer timer;
    uint64_t timerGen = 0;
    bool aborted = false;   // strand only
    bool timedOut = false;  // strand only
    bool hijacked = false;  // strand only
    Endpoint local, remote;
    bool secure = false;
};

// The body of the current request, read from the handler's thread.
class ConnBody final : public BodySource {
public:
    ConnBody(Connection& c, bool expectContinue) : c_(c), expectContinue_(expectContinue) {}

    Result<std::size_t> read(char* out, std::size_t n) override;

    bool done() const { return done_; }
    uint64_t consumed() const { return consumed_; }
    bool continueSent() const { return continueSent_; }
    bool headStarted = false;  // set by the writer: no 100 Continue after it

private:
    Connection& c_;
    bool expectContinue_;
    bool continueSent_ = false;
    bool done_ = false;
    uint64_t consumed_ = 0;
};

Result<std::size_t> ConnBody::read(char* out, std::size_t n) {
    if (done_ || n == 0) return std::size_t(0);
    if (expectContinue_ && !continueSent_ && !headStarted) {
        continueSent_ = true;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, k] = c_.blocking([&](auto complete) { asio::async_write(*c_.stream, asio::buffer(kContinue), complete); });
        if (ec) return ioError("read body", ec);
    }
    for (;;) {
        bool finished = false;
        auto [ec, got] = c_.blocking([&](auto complete) {
            if (c_.parser->is_done()) {
                finished = true;
                return complete({}, 0);
            }
            auto& body = c_.parser->get().body();
            body.data = out;
            body.size = n;
            body.more = true;
            // Beast sizes its socket reads by the buffer's free capacity,
            // which after a header is about a kilobyte: give it room.
            if (c_.buf.capacity() < 64 * 1024) c_.buf.reserve(64 * 1024);
            // Fill the caller's buffer (or end the body) in one hand-off.
            bhttp::async_read(*c_.stream, c_.buf, *c_.parser, [this, n, complete, &finished](error_code e, size_t) {
                if (e == bhttp::error::need_buffer) e = {};
                finished = c_.parser->is_done();
                complete(e, n - c_.parser->get().body().size);
            });
        });
        if (ec) return ioError("read body", ec);
        consumed_ += got;
        if (got > 0) return got;
        if (finished) {
            done_ = true;
            return std::size_t(0);
        }
    }
}

class ConnWriter final : public ResponseWriter {
public:
    ConnWriter(Connection& c, Request& r, ConnBody& body, bool keepAlive)
        : c_(c), r_(r), body_(body), keepAlive_(keepAlive), isHead_(r.method == "HEAD") {}

    Headers& header() override { return hdr_; }
    void writeHeader(int s) override {
        if (status_ != 0 || hijacked_) return;
        status_ = (s < 100 || s > 999) ? 500 : s;
    }
    int status() const override { return status_; }
    bool canHijack() const override { return true; }

    Error write(std::string_view d) override {
        if (hijacked_) return Error::make("http: connessione trasferita");
        if (!status_) writeHeader(200);
        if (!bodyAllowed()) return Error::make("http: corpo non ammesso per questo stato o metodo");
        if (isHead_) {
            if (headSniff_.size() < 512) headSniff_.append(d.substr(0, 512 - headSniff_.size()));
            headCount_ += d.size();
            return {};
        }
        if (broken_) return broken_;
        if (!headSent_) {
            pending_.append(d);
            if (pending_.size() < kWriteBuffer) return {};
            startHead(false);
            return sendOut();
        }
        Error e = appendBody(d);
        if (out_.size() >= kWriteBuffer)
            if (Error s = sendOut()) return s;
        return e;
    }

    Error flush() override {
        if (hijacked_) return Error::make("http: connessione trasferita");
        if (!status_) writeHeader(200);
        if (!headSent_) startHead(false);
        return sendOut();
    }

    Error writeFile(int fd, uint64_t offset, uint64_t length) override;
    Result<std::shared_ptr<Conn>> hijack() override;

    // After the handler: what is left to send goes into tail.
    void finish() {
        if (hijacked_) return;
        if (!status_) writeHeader(200);
        if (!headSent_) startHead(true);
        if (framing_ == Framing::Chunked) out_ += "0\r\n\r\n";
        if (framing_ == Framing::Length && written_ < declared_) mustClose = true;
        tail = std::move(out_);
    }

    // The handler threw: answer 500 if nothing was sent, else cut.
    void failed() {
        if (hijacked_) return;
        if (!headSent_) {
            hdr_.clear();
            pending_.clear();
            status_ = 0;
            hdr_.set("Content-Type", "text/plain; charset=utf-8");
            writeHeader(500);
            (void)write("500 Internal Server Error\n");
        }
        mustClose = true;
    }

    bool hijacked() const { return hijacked_; }

    std::string tail;
    bool mustClose = false;

private:
    enum class Framing { None, Length, Chunked, Close };

    bool bodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }

    void startHead(bool final) {
        headSent_ = true;
        body_.headStarted = true;
        std::optional<uint64_t> cl;
        if (auto v = hdr_.find("Content-Length")) {
            uint64_t x = 0;
            bool ok = !v->empty() && v->size() < 20;
            for (char ch : *v) {
                if (ch < '0' || ch > '9') ok = false;
                else x = x * 10 + uint64_t(ch - '0');
            }
            if (ok) cl = x;
            else hdr_.remove("Content-Length");
        }
        if (!bodyAllowed()) {
            framing_ = Framing::None;
        } else if (isHead_) {
            framing_ = Framing::None;
            if (!cl && final && headCount_ > 0) hdr_.set("Content-Length", std::to_string(headCount_));
        } else if (cl) {
            framing_ = Framing::Length;
            declared_ = *cl;
        } else if (final) {
            framing_ = Framing::Length;
            declared_ = pending_.size();
            hdr_.set("Content-Length", std::to_string(declared_));
        } else if (r_.version >= 11) {
            framing_ = Framing::Chunked;
            hdr_.set("Transfer-Encoding", "chunked");
        } else {
            framing_ = Framing::Close;
            mustClose = true;
        }
        if (bodyAllowed() && !hdr_.has("Content-Type")) {
            std::string_view sniff = isHead_ ? std::string_view(headSniff_) : std::string_view(pending_);
            if (!sniff.empty()) hdr_.set("Content-Type", detectContentType(sniff.substr(0, 512)));
        }
        if (!hdr_.has("Date")) hdr_.set("Date", formatHTTPDate(std::chrono::system_clock::now()));
        // A large unread request body is not worth draining afterwards.
        if (!body_.done() && r_.contentLength && *r_.contentLength - body_.consumed() > kMaxDiscard) mustClose = true;
        for (auto& v : hdr_.values("Connection"))
            if (v.find("close") != std::string::npos) mustClose = true;
        if (mustClose || !keepAlive_) hdr_.set("Connection", "close");
        else if (r_.version == 10) hdr_.set("Connection", "keep-alive");

        std::string_view reason = statusText(status_);
        out_ += fmt::format("HTTP/1.1 {} {}\r\n", status_,
                            reason.empty() ? fmt::format("status code {}", status_) : std::string(reason));
        for (auto& [k, v] : hdr_.fields()) {
            out_ += k;
            out_ += ": ";
            out_ += sanitizeHeaderValue(v);
            out_ += "\r\n";
        }
        out_ += "\r\n";
        std::string body = std::move(pending_);
        pending_.clear();
        (void)appendBody(body);
    }

    Error appendBody(std::string_view d) {
        switch (framing_) {
        case Framing::None: return {};
        case Framing::Length: {
            uint64_t room = declared_ - written_;
            bool over = d.size() > room;
            if (over) d = d.substr(0, size_t(room));
            out_.append(d);
            written_ += d.size();
            if (over) return Error::make("http: scritti più byte del Content-Length dichiarato");
            return {};
        }
        case Framing::Chunked:
            if (d.empty()) return {};
            out_ += fmt::format("{:x}\r\n", d.size());
            out_.append(d);
            out_ += "\r\n";
            written_ += d.size();
            return {};
        case Framing::Close:
            out_.append(d);
            written_ += d.size();
            return {};
        }
        return {};
    }

    // more: further bytes follow at once (a file), so the kernel may hold
    // this piece back and send both in full segments.
    Error sendOut(bool more = false) {
        if (broken_) return broken_;
        if (out_.empty()) return {};
        if (!c_.secure) {
            // While the handler runs, the loop has no operation pending on
            // the socket, so plain TCP is written straight from this thread
            // without a hand-off to the strand.
            broken_ = sendDirect(out_, more);
        } else {
            auto [ec, n] =
                c_.blocking([&](auto complete) { asio::async_write(*c_.stream, asio::buffer(out_), complete); });
            if (ec) broken_ = ioError("write", ec);
        }
        out_.clear();
        if (broken_) mustClose = true;
        return broken_;
    }

    Error sendDirect(std::string_view data, bool more) {
        // Closing the server shuts the socket down, which wakes a wait.
        return sendAllOnSocket(c_.stream->socket().native_handle(), data, more ? MSG_MORE : 0);
    }

    Error sendFileRange(int fd, uint64_t offset, uint64_t length);
    Error copyFileRange(int fd, uint64_t offset, uint64_t length);

    Connection& c_;
    Request& r_;
    ConnBody& body_;
    bool keepAlive_;
    bool isHead_;
    Headers hdr_;
    int status_ = 0;
    bool headSent_ = false;
    bool hijacked_ = false;
    Framing framing_ = Framing::None;
    uint64_t declared_ = 0, written_ = 0, headCount_ = 0;
    std::string headSniff_;
    std::string pending_;  // body bytes before the head is built
    std::string out_;      // bytes ready for the wire
    Error broken_;
};

Error ConnWriter::writeFile(int fd, uint64_t offset, uint64_t length) {
    if (hijacked_) return Error::make("http: connessione trasferita");
    if (!status_) writeHeader(200);
    if (!bodyAllowed()) return Error::make("http: corpo non ammesso per questo stato o metodo");
    if (isHead_) {
        headCount_ += length;
        return {};
    }
    if (broken_) return broken_;
    if (!headSent_) startHead(false);
    if (framing_ == Framing::None || length == 0) return {};
    Error over;
    if (framing_ == Framing::Length && length > declared_ - written_) {
        length = declared_ - written_;
        over = Error::make("http: scritti più byte del Content-Length dichiarato");
    }
    if (framing_ == Framing::Chunked) out_ += fmt::format("{:x}\r\n", length);
    Error e = c_.secure ? copyFileRange(fd, offset, length) : sendFileRange(fd, offset, length);
    if (e) {
        broken_ = e;
        mustClose = true;
        return e;
    }
    if (framing_ == Framing::Chunked) out_ += "\r\n";
    return over;
}

Error ConnWriter::copyFileRange(int fd, uint64_t offset, uint64_t length) {
    std::string buf(size_t(std::min<uint64_t>(length, kWriteBuffer)), '\0');
    while (length > 0) {
        ssize_t n = ::pread(fd, buf.data(), size_t(std::min<uint64_t>(length, buf.size())), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("read", errno);
        if (n == 0) return Error::make("read: fine del file inattesa");
        out_.append(buf.data(), size_t(n));
        written_ += uint64_t(n);
        offset += uint64_t(n);
        length -= uint64_t(n);
        if (Error e = sendOut()) return e;
    }
    return {};
}

Error ConnWriter::sendFileRange(int fd, uint64_t offset, uint64_t length) {
    if (Error e = sendOut(true)) return e;
    int sock = c_.stream->socket().native_handle();
    off_t off = off_t(offset);
    bool sentAny = false;
    while (length > 0) {
        ssize_t n = ::sendfile(sock, fd, &off, size_t(std::min<uint64_t>(length, 1u << 30)));
        if (n > 0) {
            sentAny = true;
            written_ += uint64_t(n);
            length -= uint64_t(n);
            continue;
        }
        if (n == 0) return Error::make("sendfile: fine del file inattesa");
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN) {
            // Wait here rather than on the strand: no thread hand-off per
            // socket buffer. Closing the server shuts the socket down,
            // which wakes this poll and fails the next sendfile.
            pollfd p{sock, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return sysError("poll", errno);
            continue;
        }
        if (!sentAny && (err == EINVAL || err == ENOSYS)) return copyFileRange(fd, uint64_t(off), length);
        return sysError("sendfile", err);
    }
    return {};
}

Result<std::shared_ptr<Conn>> ConnWriter::hijack() {
    if (hijacked_) return Error::make("http: connessione già trasferita");
    if (headSent_) return Error::make("http: risposta già iniziata, connessione non trasferibile");
    std::shared_ptr<Conn> conn;
    auto [ec, n] = c_.blocking([&](auto complete) {
        c_.hijacked = true;
        c_.cancelTimer();
        std::string pre = beast::buffers_to_string(c_.buf.data());
        c_.buf.consume(c_.buf.size());
        conn = std::make_shared<HijackedConn>(std::move(c_.stream), std::move(pre), c_.local, c_.remote);
        complete({}, 0);
    });
    if (ec) return ioError("hijack", ec);
    hijacked_ = true;
    return conn;
}

// ---------------------------------------------------------------------------

bool isParseError(const error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return false;
    return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Fills the request from the parsed header; false for a malformed target.
bool buildRequest(const bhttp::request_parser<bhttp::buffer_body>& p, Request& req) {
    auto& msg = p.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = int(msg.version());
    for (auto& f : msg) req.headers.add(f.name_string(), std::string(f.value()));
    req.host = req.headers.get("Host");
    if (p.chunked()) req.contentLength.reset();
    else req.contentLength = p.content_length().value_or(0);

    return parseRequestTarget(req.target, req);
}

asio::awaitable<bool> Connection::discardBody(bool continueSent) {
    auto& p = *parser;
    if (p.is_done()) co_return true;
    // A client waiting for "100 Continue" never got it: do not wait for its body.
    if (!continueSent) {
        auto range = p.get().equal_range(bhttp::field::expect);
        for (auto it = range.first; it != range.second; ++it)
            if (beast::iequals(it->value(), "100-continue")) co_return false;
    }
    char scratch[16384];
    uint64_t total = 0;
    while (!p.is_done()) {
        auto& body = p.get().body();
        body.data = scratch;
        body.size = sizeof scratch;
        body.more = true;
        error_code ec;
        co_await bhttp::async_read_some(*stream, buf, p, redirect_error(use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return false;
        total += sizeof scratch - body.size;
        if (total > kMaxDiscard) co_return false;
    }
    co_return true;
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    auto& c = *self;
    bool first = true;
    bool linger = true;
    try {
        for (;;) {
            error_code ec;
            if (c.aborted) break;
            if (!first && c.buf.size() == 0) {
                // Idle keep-alive: no deadline until the next request starts.
                size_t n = co_await c.stream->async_read_some(c.buf.prepare(4096), redirect_error(use_awaitable, ec));
                if (ec) break;
                c.buf.commit(n);
            }
            c.armTimer();
            if (first && c.secure) {
                co_await c.stream->async_handshake(redirect_error(use_awaitable, ec));
                if (ec) {
                    c.cancelTimer();
                    break;
                }
            }
            first = false;
            c.parser.emplace();
            c.parser->header_limit(std::uint32_t(std::min<size_t>(c.core->opts.maxHeaderBytes, UINT32_MAX)));
            c.parser->body_limit(boost::none);
            co_await bhttp::async_read_header(*c.stream, c.buf, *c.parser, redirect_error(use_awaitable, ec));
            c.cancelTimer();
            if (ec) {
                std::string reply;
                if (ec == bhttp::error::header_limit) reply = rawReply(431, "431 Request Header Fields Too Large");
                else if (isParseError(ec)) reply = rawReply(400, "400 Bad Request");
                if (!reply.empty() && !c.aborted && !c.timedOut)
                    co_await asio::async_write(*c.stream, asio::buffer(reply), redirect_error(use_awaitable, ec));
                break;
            }

            Request req;
            if (!buildRequest(*c.parser, req)) {
                std::string reply = rawReply(400, "400 Bad Request");
                co_await asio::async_write(*c.stream, asio::buffer(reply), redirect_error(use_awaitable, ec));
                break;
            }
            if (req.version < 10 || req.version >= 20) {
                std::string reply = rawReply(505, "505 HTTP Version Not Supported");
                co_await asio::async_write(*c.stream, asio::buffer(reply), redirect_error(use_awaitable, ec));
                break;
            }
            req.localAddr = c.local;
            req.remoteAddr = c.remote;
            req.secure = c.secure;
            bool expectContinue = false;
            if (req.version >= 11)
                for (auto& v : req.headers.values("Expect"))
                    if (beast::iequals(v, "100-continue")) expectContinue = true;
            ConnBody body(c, expectContinue);
            req.setBodySource(&body);
            ConnWriter w(c, req, body, c.parser->keep_alive());

            co_await asyncOnPool(
                [&] {
                    try {
                        c.core->handler(req, w);
                    } catch (...) {
                        w.failed();
                    }
                    w.finish();
                },
                use_awaitable);

            if (w.hijacked()) {
                linger = false;
                break;
            }
            if (!w.tail.empty() && !c.aborted) {
                co_await asio::async_write(*c.stream, asio::buffer(w.tail), redirect_error(use_awaitable, ec));
                if (ec) break;
            }
            if (w.mustClose || !c.parser->keep_alive() || c.aborted) break;
            if (!co_await c.discardBody(body.continueSent())) break;
        }
    } catch (...) {
    }
    c.cancelTimer();
    if (c.stream && !c.hijacked) {
        error_code ec;
        if (linger && !c.aborted && !c.timedOut) {
            // Half-close and give the client a moment to read the reply
            // before unread input would make the close a reset.
            c.stream->socket().shutdown(asio::socket_base::shutdown_send, ec);
            c.timer.expires_after(std::chrono::milliseconds(500));
            c.timer.async_wait([s = self](error_code e) {
                if (!e && s->stream) s->stream->socket().cancel(e);
            });
            char sink[4096];
            for (int i = 0; i < 64; ++i) {
                co_await c.stream->async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
                if (ec) break;
            }
            c.timer.cancel();
        }
        c.stream->socket().close(ec);
    }
    c.core->remove(&c);
}

}  // namespace

void startConnection(std::shared_ptr<ServerCore> core, std::unique_ptr<AnyStream> stream) {
    auto c = std::make_shared<Connection>(core, std::move(stream));
    if (!core->add(c)) return;  // server closed: the socket closes with c
    auto ex = c->strand;         // taken before c moves into the coroutine
    asio::co_spawn(ex, Connection::run(std::move(c)), asio::detached);
}

}  // namespace velmio::http::detail
