// The connection loop (the only Beast translation unit), the reply writer,
// the body reader and taken-over connections.
//
// The loop is a coroutine on the connection's strand: it reads a request
// header and a small body into memory, hands the request to the blocking
// pool and waits without holding a thread; the handler's blocking writer
// and reader post their I/O onto the strand and wait for it (blockingOn).
// When the handler returns, the loop writes what is left of the reply
// (file ranges included) and reads the next request. Whenever the loop or
// a handler waits on the client, a watchdog cuts the connection after
// ServerOptions::stallTimeout without a byte moving.
#include "platform/http_internal.hpp"
#include "platform/http_gzip.hpp"
#include "platform/http_static.hpp"
#include "platform/memory.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_io.hpp"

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
#include <deque>
#include <optional>

namespace velmio::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::redirect_error;
using asio::use_awaitable;

using Clock = std::chrono::steady_clock;

constexpr size_t kWriteBuffer = 64 * 1024;
// Reply bytes a handler may leave for the loop to send after it returned;
// beyond this it sends them itself (back-pressure on streaming handlers).
constexpr size_t kQueuedReply = 1 << 20;
// A body left unread that is at most this long is read past to keep the
// connection; a longer one ends it.
constexpr uint64_t kMaxDiscard = 256 * 1024;
// Bodies up to this size are read into memory before the handler runs, so
// a client that stalls inside its body never holds a pool thread.
constexpr uint64_t kPreReadBody = 1 << 20;
// All pre-read bodies together; past it, bodies are streamed.
constexpr uint64_t kPreReadBudget = 256ull << 20;
// After a reply that leaves a body unread the client may still be sending:
// that much is read and dropped (within kDrainTime) so that it sees the
// reply instead of a reset.
constexpr uint64_t kDrainBytes = 64ull << 20;
constexpr auto kDrainTime = std::chrono::seconds(5);
// Shorter whole replies are not worth compressing.
constexpr size_t kMinCompress = 256;
// Replies at least this long are followed by a trim of the heap.
constexpr uint64_t kLargeReply = 1 << 20;

std::atomic<uint64_t> preReadHeld{0};

// Frees heap memory a second after a large reply; replies meanwhile share
// that one trim, so a burst of them ends with the heap handed back.
void trimHeapSoon() {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    auto timer = std::make_shared<asio::steady_timer>(platform::ioContext(), std::chrono::seconds(1));
    timer->async_wait([timer](error_code) {
        platform::postBlocking([] {
            pending = false;
            platform::returnFreedMemory();
        });
    });
}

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

Endpoint toEndpoint(const asio::ip::tcp::endpoint& ep) { return Endpoint{ep.address().to_string(), ep.port()}; }

Error ioError(std::string_view op, const error_code& ec) {
    if (ec == asio::error::operation_aborted) return Error::make(fmt::format("{}: connessione chiusa", op), ECANCELED);
    if (ec == asio::error::eof) return Error::make(fmt::format("{}: EOF", op));
    return Error::make(fmt::format("{}: {}", op, ec.message()), ec.category() == boost::system::system_category() ? ec.value() : 0);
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
        if (!stream_) return;  // handed over by takeStream
        if (platform::onIoThread()) {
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
            platform::shutdownSocket(fd_);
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

    std::unique_ptr<platform::AsyncStream> takeStream(std::string& alreadyRead) override {
        std::lock_guard wl(writeMu_);
        {
            std::lock_guard lk(preMu_);
            alreadyRead = pre_.substr(std::min(prePos_, pre_.size()));
            pre_.clear();
            prePos_ = 0;
        }
        // The descriptor goes with the stream: the blocking calls above
        // must not touch it any more.
        if (directClosed_.exchange(true)) return nullptr;
        std::unique_ptr<AnyStream> out;
        blockingOn(ex_, [&](auto done) {
            if (!closed_) out = std::move(stream_);
            closed_ = true;
            done({}, 0);
        });
        return out;
    }

private:
    Result<std::size_t> readDirect(char* buf, std::size_t n) { return platform::receiveSome(fd_, buf, n, &directClosed_); }
    Error writeDirect(std::string_view data) {
        platform::SendOptions o;
        o.cancelled = &directClosed_;
        return platform::sendAll(fd_, data, o);
    }

    std::unique_ptr<AnyStream> stream_;  // touched on ex_ only
    asio::any_io_executor ex_;
    std::mutex preMu_;
    std::string pre_;
    size_t prePos_ = 0;
    std::mutex writeMu_;
    bool closed_ = false;  // strand only
    Endpoint local_, remote_;
    bool secure_;
    platform::NativeSocket fd_ = stream_ ? platform::NativeSocket(stream_->socket().native_handle())
                                         : platform::NativeSocket(-1);
    std::atomic<bool> directClosed_{false};
};

// ---------------------------------------------------------------------------

// A piece of a reply left for the loop to send after the handler returned:
// bytes, or a range of a file whose (duplicated) descriptor it owns.
struct ReplyPiece {
    std::string bytes;
    platform::NativeFile fd = platform::File::kNone;
    uint64_t offset = 0, length = 0;

    explicit ReplyPiece(std::string b) : bytes(std::move(b)) {}
    ReplyPiece(platform::NativeFile f, uint64_t o, uint64_t l) : fd(f), offset(o), length(l) {}
    ReplyPiece(ReplyPiece&& o) noexcept
        : bytes(std::move(o.bytes)), fd(std::exchange(o.fd, platform::File::kNone)), offset(o.offset), length(o.length) {}
    ReplyPiece& operator=(ReplyPiece&& o) noexcept {
        if (this != &o) {
            platform::closeFile(fd);
            bytes = std::move(o.bytes);
            fd = std::exchange(o.fd, platform::File::kNone);
            offset = o.offset;
            length = o.length;
        }
        return *this;
    }
    ~ReplyPiece() { platform::closeFile(fd); }
    bool isFile() const { return fd != platform::File::kNone; }
};

class ConnWriter;

// The connection's wait for a reply that its handler deferred: completed
// from whichever thread finishes the reply, resumed on the connection's
// strand.
class ReplyWait {
public:
    void signal() {
        std::function<void()> resume;
        {
            std::lock_guard lk(m_);
            done_ = true;
            resume = std::move(resume_);
        }
        if (resume) resume();
    }

    template <class Token>
    auto wait(const asio::any_io_executor& ex, Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this, ex](auto handler) {
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                auto resume = [ex, h] { asio::post(ex, std::move(*h)); };
                {
                    std::lock_guard lk(m_);
                    if (!done_) {
                        resume_ = std::move(resume);
                        return;
                    }
                }
                resume();
            },
            token);
    }

private:
    std::mutex m_;
    bool done_ = false;
    std::function<void()> resume_;
};

class Connection final : public ConnBase, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<ServerCore> c, std::unique_ptr<AnyStream> s)
        : core(std::move(c)), stream(std::move(s)), strand(stream->get_executor()), timer(strand), stallTimer(strand) {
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
        ++stallGen;
        stallTimer.cancel();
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

    // Around every wait on the client (body reads, reply writes): the
    // connection is cut once no byte has moved for stallTimeout.
    void beginWait() {
        if (waiting++ > 0) return;
        stream->lastIo = Clock::now();
        armStall();
    }
    void endWait() {
        if (waiting == 0 || --waiting > 0) return;
        ++stallGen;
        stallTimer.cancel();
    }
    void armStall() {
        auto d = core->opts.stallTimeout;
        if (d.count() <= 0 || !stream) return;
        uint64_t gen = ++stallGen;
        stallTimer.expires_at(stream->lastIo + d);
        stallTimer.async_wait([w = weak_from_this(), gen, d](error_code ec) {
            auto self = w.lock();
            if (ec || !self || self->stallGen != gen || self->waiting == 0 || !self->stream) return;
            if (Clock::now() - self->stream->lastIo < d) return self->armStall();
            self->timedOut = true;
            self->cutNow();
        });
    }

    template <class Start>
    std::pair<error_code, size_t> blocking(Start&& start) {
        return blockingOn(strand, [&](auto done) {
            if (aborted || hijacked || !stream) return done(asio::error::operation_aborted, 0);
            start(done);
        });
    }
    // The same, for an operation that waits on the client.
    template <class Start>
    std::pair<error_code, size_t> blockingWait(Start&& start) {
        return blocking([&](auto done) {
            beginWait();
            start([this, done](error_code ec, size_t n) {
                endWait();
                done(ec, n);
            });
        });
    }

    asio::awaitable<void> readHeader(error_code& ec);
    asio::awaitable<bool> discardBody(bool continueSent);
    asio::awaitable<bool> preReadBody(std::string& out, bool& continueSent);
    asio::awaitable<void> sendTail(std::deque<ReplyPiece>& tail, error_code& ec);
    asio::awaitable<void> drainAndClose();

    std::shared_ptr<ServerCore> core;
    std::unique_ptr<AnyStream> stream;
    asio::any_io_executor strand;
    beast::flat_buffer buf;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
    asio::steady_timer timer;
    uint64_t timerGen = 0;
    asio::steady_timer stallTimer;
    uint64_t stallGen = 0;
    int waiting = 0;         // strand only
    bool aborted = false;   // strand only
    bool timedOut = false;  // strand only
    bool hijacked = false;  // strand only
    Endpoint local, remote;
    bool secure = false;
};

// The body of the current request, read from the handler's thread.
class ConnBody final : public BodySource {
public:
    // pre: the body's first bytes, read before the handler ran; finished:
    // they are the whole body.
    ConnBody(Connection& c, bool expectContinue, bool continueSent, std::string pre, bool finished)
        : c_(c), expectContinue_(expectContinue), continueSent_(continueSent), done_(finished && pre.empty()),
          pre_(std::move(pre)), preFinished_(finished) {}

    Result<std::size_t> read(char* out, std::size_t n) override;

    bool done() const { return done_; }
    uint64_t consumed() const { return consumed_; }
    bool continueSent() const { return continueSent_; }
    bool headStarted = false;  // set by the writer: no 100 Continue after it

private:
    Connection& c_;
    bool expectContinue_;
    bool continueSent_;
    bool done_;
    uint64_t consumed_ = 0;
    std::string pre_;
    size_t prePos_ = 0;
    bool preFinished_;
};

Result<std::size_t> ConnBody::read(char* out, std::size_t n) {
    if (done_ || n == 0) return std::size_t(0);
    if (prePos_ < pre_.size()) {
        size_t k = std::min(n, pre_.size() - prePos_);
        std::memcpy(out, pre_.data() + prePos_, k);
        prePos_ += k;
        consumed_ += k;
        if (prePos_ == pre_.size()) {
            std::string().swap(pre_);
            prePos_ = 0;
            done_ = preFinished_;
        }
        return k;
    }
    if (preFinished_) {
        done_ = true;
        return std::size_t(0);
    }
    if (expectContinue_ && !continueSent_ && !headStarted) {
        continueSent_ = true;
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, k] =
            c_.blockingWait([&](auto complete) { asio::async_write(*c_.stream, asio::buffer(kContinue), complete); });
        if (ec) return ioError("read body", ec);
    }
    for (;;) {
        bool finished = false;
        auto [ec, got] = c_.blockingWait([&](auto complete) {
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
            if (queuedBytes() >= kQueuedReply) return sendOut();
            return {};
        }
        Error e = appendBody(d);
        if (queuedBytes() >= kQueuedReply)
            if (Error s = sendOut()) return s;
        return e;
    }

    Error flush() override {
        if (hijacked_) return Error::make("http: connessione trasferita");
        if (!status_) writeHeader(200);
        if (!headSent_) startHead(false);
        if (gzip_) (void)appendCoded(gzip_->flush());
        return sendOut();
    }

    Error writeFile(platform::NativeFile fd, uint64_t offset, uint64_t length) override;
    Result<std::shared_ptr<Conn>> hijack() override;
    DeferredReply deferReply() override;
    // The handler deferred its reply: the loop waits for replyWait.
    bool deferred() const { return bool(replyWait_); }
    ReplyWait& replyWait() { return *replyWait_; }

    // After the handler: what is left to send goes into tail.
    void finish() {
        if (hijacked_) return;
        if (!status_) writeHeader(200);
        if (!headSent_) startHead(true);
        if (gzip_) {
            (void)appendCoded(gzip_->finish());
            gzip_.reset();
        }
        if (framing_ == Framing::Chunked) out_ += "0\r\n\r\n";
        if (framing_ == Framing::Length && written_ < declared_) mustClose = true;
        if (!out_.empty()) queue_.emplace_back(std::move(out_));
        out_.clear();
        tail.swap(queue_);
    }
    uint64_t bodyBytes() const { return written_; }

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

    std::deque<ReplyPiece> tail;
    bool mustClose = false;

private:
    enum class Framing { None, Length, Chunked, Close };

    bool bodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }

    // Decides on gzip before the framing is chosen: a compressed reply has
    // no length known in advance unless it is whole (final).
    void chooseCoding(bool final, bool fileReply) {
        if (!c_.core->opts.compressReplies || !bodyAllowed() || !compressibleType(hdr_.get("Content-Type"))) return;
        bool varies = false;
        for (auto& v : hdr_.values("Vary"))
            if (v.find("Accept-Encoding") != std::string::npos) varies = true;
        if (!varies) hdr_.add("Vary", "Accept-Encoding");
        if (isHead_ || fileReply || status_ != 200 || hdr_.has("Content-Encoding") || hdr_.has("Content-Range")) return;
        if (final && pending_.size() < kMinCompress) return;
        if (!acceptsGzip(r_.header("Accept-Encoding"))) return;
        hdr_.remove("Content-Length");
        hdr_.set("Content-Encoding", "gzip");
        gzip_ = std::make_unique<GzipEncoder>();
        if (final) {
            std::string coded = gzip_->push(pending_);
            coded += gzip_->finish();
            pending_ = std::move(coded);
            gzip_.reset();
        }
    }

    void startHead(bool final, bool fileReply = false) {
        headSent_ = true;
        body_.headStarted = true;
        chooseCoding(final, fileReply);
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
        if (gzip_) return appendCoded(gzip_->push(d));
        return appendCoded(d);
    }

    // Frames bytes that are already in their content coding.
    Error appendCoded(std::string_view d) {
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

    size_t queuedBytes() const { return out_.size() + queuedLen_; }

    // Sends everything queued from this thread (the handler's). A deferred
    // reply is finished on the connection's strand, where nothing may wait
    // for the client: it stays queued for the loop.
    Error sendOut() {
        if (broken_ || deferred()) return broken_;
        while (!queue_.empty()) {
            ReplyPiece& p = queue_.front();
            if (p.isFile()) broken_ = sendFileDirect(p.fd, p.offset, p.length, true);
            else broken_ = sendBytes(p.bytes, true);
            queue_.pop_front();
            if (broken_) break;
        }
        queuedLen_ = 0;
        if (!broken_ && !out_.empty()) broken_ = sendBytes(out_, false);
        out_.clear();
        if (broken_) {
            queue_.clear();
            mustClose = true;
        }
        return broken_;
    }

    // more: further bytes follow at once (a file), so the kernel may hold
    // this piece back and send both in full segments.
    Error sendBytes(std::string_view data, bool more) {
        if (data.empty()) return {};
        if (!c_.secure) {
            // While the handler runs, the loop has no operation pending on
            // the socket, so plain TCP is written straight from this thread
            // without a hand-off to the strand. Closing the server shuts
            // the socket down, which wakes a wait.
            return platform::sendAll(c_.stream->socket().native_handle(), data, directOptions(more));
        }
        auto [ec, n] =
            c_.blockingWait([&](auto complete) { asio::async_write(*c_.stream, asio::buffer(data), complete); });
        if (ec) return ioError("write", ec);
        return {};
    }

    platform::SendOptions directOptions(bool more) const {
        platform::SendOptions o;
        o.more = more;
        o.stallLimit = c_.core->opts.stallTimeout;
        return o;
    }

    Error sendFileDirect(platform::NativeFile fd, uint64_t offset, uint64_t length, bool more) {
        return platform::sendFileRange(c_.stream->socket().native_handle(), fd, offset, length, directOptions(more));
    }
    Error copyFileRange(platform::NativeFile fd, uint64_t offset, uint64_t length);

    Connection& c_;
    Request& r_;
    ConnBody& body_;
    bool keepAlive_;
    bool isHead_;
    std::unique_ptr<GzipEncoder> gzip_;  // while a streamed reply is compressed
    Headers hdr_;
    int status_ = 0;
    bool headSent_ = false;
    bool hijacked_ = false;
    Framing framing_ = Framing::None;
    uint64_t declared_ = 0, written_ = 0, headCount_ = 0;
    std::string headSniff_;
    std::string pending_;  // body bytes before the head is built
    std::string out_;      // bytes ready for the wire, after queue_
    std::deque<ReplyPiece> queue_;
    size_t queuedLen_ = 0;  // bytes in queue_
    Error broken_;
    std::shared_ptr<ReplyWait> replyWait_;  // set once the reply is deferred
};

DeferredReply ConnWriter::deferReply() {
    if (hijacked_ || headSent_ || replyWait_) return {};
    struct Finisher final : DeferredReply::Target {
        Finisher(ConnWriter& w, std::shared_ptr<ReplyWait> wait) : w(w), wait(std::move(wait)) {}
        // The reply is put together on the connection's strand, not on the
        // completing thread: one thread that completes many replies (the
        // store's writer) should not spend its time framing and compressing
        // them. The writer lives until wait is signalled.
        void complete(const DeferredReply::Finish& finish) override {
            asio::post(w.c_.strand, [&w = w, finish, wait = wait] {
                if (finish) finish(w);
                else w.failed();
                w.finish();
                wait->signal();
            });
        }
        ConnWriter& w;
        std::shared_ptr<ReplyWait> wait;
    };
    replyWait_ = std::make_shared<ReplyWait>();
    return DeferredReply(std::make_unique<Finisher>(*this, replyWait_));
}

Error ConnWriter::writeFile(platform::NativeFile fd, uint64_t offset, uint64_t length) {
    if (hijacked_) return Error::make("http: connessione trasferita");
    if (!status_) writeHeader(200);
    if (!bodyAllowed()) return Error::make("http: corpo non ammesso per questo stato o metodo");
    if (isHead_) {
        headCount_ += length;
        return {};
    }
    if (broken_) return broken_;
    if (!headSent_) startHead(false, true);
    if (framing_ == Framing::None || length == 0) return {};
    Error over;
    if (framing_ == Framing::Length && length > declared_ - written_) {
        length = declared_ - written_;
        over = Error::make("http: scritti più byte del Content-Length dichiarato");
    }
    if (framing_ == Framing::Chunked) out_ += fmt::format("{:x}\r\n", length);
    Error e;
    if (c_.secure) {
        e = copyFileRange(fd, offset, length);
    } else {
        // Plain TCP: the range is queued on a descriptor of its own and
        // sent by the loop after the handler returned, so a slow reader
        // holds no pool thread.
        auto dup = platform::duplicateFile(fd);
        if (dup) {
            queuedLen_ += out_.size();
            queue_.emplace_back(std::move(out_));
            out_.clear();
            queue_.emplace_back(*dup, offset, length);
            written_ += length;
        } else {
            e = sendOut();
            if (!e) e = sendFileDirect(fd, offset, length, false);
            if (!e) written_ += length;
        }
    }
    if (e) {
        broken_ = e;
        mustClose = true;
        return e;
    }
    if (framing_ == Framing::Chunked) out_ += "\r\n";
    return over;
}

Error ConnWriter::copyFileRange(platform::NativeFile fd, uint64_t offset, uint64_t length) {
    std::string buf(size_t(std::min<uint64_t>(length, kWriteBuffer)), '\0');
    while (length > 0) {
        auto n = platform::readFileAt(fd, buf.data(), size_t(std::min<uint64_t>(length, buf.size())), offset);
        if (!n) return n.error();
        if (*n == 0) return Error::make("read: fine del file inattesa");
        out_.append(buf.data(), *n);
        written_ += *n;
        offset += *n;
        length -= *n;
        if (Error e = sendOut()) return e;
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

// Reads a request header into the parser. The parser is fed here rather
// than inside Beast's read operation because it may throw (a field value
// beyond 64 KiB): inside the operation the exception would escape on the
// I/O thread and lose the connection without a reply.
asio::awaitable<void> Connection::readHeader(error_code& ec) {
    auto& p = *parser;
    for (;;) {
        if (buf.size() > 0) {
            try {
                buf.consume(p.put(buf.data(), ec));
            } catch (const std::exception&) {
                ec = bhttp::error::header_limit;
            }
            if (p.is_header_done() || (ec && ec != bhttp::error::need_more)) co_return;
        }
        size_t n = co_await stream->async_read_some(buf.prepare(16384), redirect_error(use_awaitable, ec));
        buf.commit(n);
        if (ec == asio::error::eof) {
            p.put_eof(ec);
            if (!ec) ec = bhttp::error::end_of_stream;
            co_return;
        }
        if (ec) co_return;
    }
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
    error_code ec;
    beginWait();
    while (!p.is_done() && total <= kMaxDiscard) {
        auto& body = p.get().body();
        body.data = scratch;
        body.size = sizeof scratch;
        body.more = true;
        co_await bhttp::async_read_some(*stream, buf, p, redirect_error(use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) break;
        total += sizeof scratch - body.size;
    }
    endWait();
    co_return !ec && p.is_done();
}

// Reads the body into out until it ends or kPreReadBody bytes are in;
// false when the connection failed (or stalled) meanwhile.
asio::awaitable<bool> Connection::preReadBody(std::string& out, bool& continueSent) {
    auto& p = *parser;
    error_code ec;
    beginWait();
    if (!continueSent && p.get().version() >= 11) {
        auto range = p.get().equal_range(bhttp::field::expect);
        for (auto it = range.first; it != range.second; ++it)
            if (beast::iequals(it->value(), "100-continue")) continueSent = true;
        if (continueSent) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await asio::async_write(*stream, asio::buffer(kContinue), redirect_error(use_awaitable, ec));
        }
    }
    while (!ec && !p.is_done() && out.size() < kPreReadBody) {
        uint64_t piece = std::min<uint64_t>(kPreReadBody - out.size(), 64 * 1024);
        if (auto left = p.content_length_remaining()) piece = std::max<uint64_t>(1, std::min(piece, *left));
        if (piece > 4096 && buf.capacity() < 16384) buf.reserve(16384);
        size_t old = out.size();
        out.resize(old + size_t(piece));
        auto& body = p.get().body();
        body.data = out.data() + old;
        body.size = size_t(piece);
        body.more = true;
        co_await bhttp::async_read_some(*stream, buf, p, redirect_error(use_awaitable, ec));
        out.resize(old + size_t(piece) - body.size);
        if (ec == bhttp::error::need_buffer) ec = {};
    }
    endWait();
    co_return !ec;
}

// Sends the pieces a handler left behind. Plain TCP is written with direct
// non-blocking sends (file ranges with sendfile), waiting for room on the
// strand; TLS goes through the stream.
asio::awaitable<void> Connection::sendTail(std::deque<ReplyPiece>& tail, error_code& ec) {
    auto& sock = stream->socket();
    auto waitRoom = [&]() { return sock.async_wait(asio::ip::tcp::socket::wait_write, redirect_error(use_awaitable, ec)); };
    auto fail = [&](const Error& e) { ec = error_code(e.sysCode() ? e.sysCode() : EIO, boost::system::system_category()); };
    beginWait();
    while (!tail.empty() && !ec && !aborted) {
        ReplyPiece& p = tail.front();
        bool more = tail.size() > 1;
        if (secure && !p.isFile()) {
            co_await asio::async_write(*stream, asio::buffer(p.bytes), redirect_error(use_awaitable, ec));
        } else if (!p.isFile()) {
            std::string_view left = p.bytes;
            while (!left.empty() && !ec) {
                bool full = false;
                auto n = platform::sendSome(sock.native_handle(), left, more, full);
                if (!n) fail(n.error());
                else if (full) co_await waitRoom();
                else {
                    stream->lastIo = Clock::now();
                    left.remove_prefix(*n);
                }
            }
        } else {
            bool sentAny = false;
            while (p.length > 0 && !ec) {
                bool full = false;
                auto n = platform::sendFileSome(sock.native_handle(), p.fd, p.offset, p.length, full);
                if (!n && !sentAny && (n.error().sysCode() == EINVAL || n.error().sysCode() == ENOSYS)) {
                    // A file sendfile cannot read: copied through memory.
                    std::string chunk(size_t(std::min<uint64_t>(p.length, kWriteBuffer)), '\0');
                    auto got = platform::readFileAt(p.fd, chunk.data(), chunk.size(), p.offset);
                    if (!got || *got == 0) {
                        fail(got ? Error::make("read: fine del file inattesa") : got.error());
                        break;
                    }
                    chunk.resize(*got);
                    p.offset += *got;
                    p.length -= *got;
                    tail.emplace(tail.begin() + 1, std::move(chunk));
                    break;
                }
                if (!n) fail(n.error());
                else if (full) co_await waitRoom();
                else {
                    sentAny = true;
                    stream->lastIo = Clock::now();
                    p.offset += *n;
                    p.length -= *n;
                }
            }
            if (p.length > 0 && !ec) continue;  // the copied chunk goes first, then the rest
        }
        tail.pop_front();
    }
    endWait();
}

// Half-closes and reads what the client still sends for a while, so that
// a client busy sending a body it was refused reads the reply instead of
// a reset.
asio::awaitable<void> Connection::drainAndClose() {
    error_code ec;
    stream->socket().shutdown(asio::socket_base::shutdown_send, ec);
    timer.expires_after(kDrainTime);
    timer.async_wait([s = shared_from_this()](error_code e) {
        if (!e && s->stream) s->stream->socket().cancel(e);
    });
    char sink[4096];
    uint64_t total = 0;
    while (total < kDrainBytes) {
        size_t n = co_await stream->async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
        if (ec) break;
        total += n;
    }
    timer.cancel();
}

// Holds back bytes of the pre-read budget for one request.
class PreReadReservation {
public:
    bool take(uint64_t n) {
        if (preReadHeld.fetch_add(n) + n > kPreReadBudget) {
            preReadHeld.fetch_sub(n);
            return false;
        }
        n_ = n;
        return true;
    }
    ~PreReadReservation() { preReadHeld.fetch_sub(n_); }

private:
    uint64_t n_ = 0;
};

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
            co_await c.readHeader(ec);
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

            // A small body is read here, without a thread; a large one is
            // streamed by the handler.
            std::string pre;
            bool continueSent = false;
            PreReadReservation reservation;
            if (!c.parser->is_done() && req.contentLength.value_or(0) <= kPreReadBody &&
                reservation.take(req.contentLength.value_or(kPreReadBody))) {
                if (!co_await c.preReadBody(pre, continueSent)) break;
            }
            bool streaming = !c.parser->is_done();
            ConnBody body(c, expectContinue, continueSent, std::move(pre), !streaming);
            req.setBodySource(&body);
            ConnWriter w(c, req, body, c.parser->keep_alive());

            {
                std::optional<LaneSlot> slot;
                if (streaming) slot.emplace(co_await streamingLane().acquire(use_awaitable));
                co_await platform::asyncBlocking(
                    [&] {
                        // Once deferred, the writer is its completion's.
                        try {
                            if (!c.core->runHandler(req, w)) w.failed();
                        } catch (...) {
                            if (!w.deferred()) w.failed();
                        }
                        if (!w.deferred()) w.finish();
                    },
                    use_awaitable);
            }
            if (w.deferred()) co_await w.replyWait().wait(c.strand, use_awaitable);

            if (w.hijacked()) {
                linger = false;
                break;
            }
            if (!w.tail.empty() && !c.aborted) {
                co_await c.sendTail(w.tail, ec);
                w.tail.clear();
                if (ec) break;
            }
            if (w.bodyBytes() >= kLargeReply) trimHeapSoon();
            if (w.mustClose || !c.parser->keep_alive() || c.aborted) break;
            if (!co_await c.discardBody(body.continueSent())) break;
        }
    } catch (...) {
    }
    c.cancelTimer();
    if (c.stream && !c.hijacked) {
        if (linger && !c.aborted && !c.timedOut) co_await c.drainAndClose();
        error_code ec;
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
