// One assistance session's relay, on the WebSocket connection's strand.
#include "assist/vnc_proxy.hpp"

#include "assist/websocket.hpp"
#include "assist/ws_frame_parser.hpp"
#include "platform/async_stream.hpp"
#include "platform/tcp_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <deque>
#include <optional>

namespace velmio {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Browser to workstation: one read's worth of frames.
constexpr std::size_t kUpBuffer = 64 * 1024;
// Reads and writes that complete at once are done in a row; after this
// many the pump lets the other work of its thread run.
constexpr int kTurnsBeforeYield = 16;
// Workstation to browser: reads taken in a row while more is waiting.
constexpr int kGatherReads = 4;
// Room for the header of a frame of up to kVNCRelayBuffer bytes.
constexpr std::size_t kFrameRoom = 4;
static_assert(kVNCRelayBuffer <= 0xFFFF, "a read's frame header must fit in kFrameRoom");

bool wouldBlock(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

// Bytes move by plain non-blocking reads and writes while they can, and the
// pumps wait (async_wait, or an asynchronous write for what did not fit)
// only when a socket has nothing to give or no room: a read or write that
// can be done at once is not turned into a completion queued for another
// I/O thread. Behind TLS the browser's side goes through the stream's
// asynchronous operations.
class relaySession : public std::enable_shared_from_this<relaySession> {
public:
    relaySession(std::unique_ptr<platform::AsyncStream> ws, std::string pre, asio::ip::tcp::socket tcp,
                 std::function<void(relayCounts)> ended)
        : ws_(std::move(ws)), strand_(ws_->get_executor()), plain_(!ws_->secure()), pre_(std::move(pre)),
          tcp_(std::move(tcp)), closeTimer_(strand_), ended_(std::move(ended)) {
        error_code ec;
        tcp_.non_blocking(true, ec);
        if (plain_) ws_->socket().non_blocking(true, ec);
    }

    void start() {
        auto self = shared_from_this();
        asio::co_spawn(strand_, down(self), [self](std::exception_ptr) { self->pumpEnded(); });
        asio::co_spawn(strand_, up(self), [self](std::exception_ptr) { self->pumpEnded(); });
    }

    void close() {
        asio::post(strand_, [self = shared_from_this()] { self->endBoth(); });
    }

private:
    // Frame writes to the browser, in order and never interleaved: data
    // frames of the down pump (awaited) and pong and close frames. What
    // fits in the socket now is written at once; the rest waits here.
    struct Out {
        asio::const_buffer bytes;
        std::string owned;
        std::optional<platform::DoneHandler> done;
        bool closeAfter = false;
    };

    // Writes b as far as the browser's socket takes it now, when nothing is
    // queued before it; returns what is left.
    asio::const_buffer writeNow(asio::const_buffer b) {
        if (!plain_ || writing_ || !out_.empty() || wsClosed_) return b;
        error_code ec;
        std::size_t k = ws_->socket().write_some(b, ec);
        if (ec) return b;  // no room, or an error the queued write reports
        return b + k;
    }

    template <class Token>
    auto sendFrame(asio::const_buffer b, Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler, asio::const_buffer b) {
                if (wsClosed_) {
                    auto h = std::make_shared<decltype(handler)>(std::move(handler));
                    asio::post(strand_, [h] { std::move(*h)(asio::error::operation_aborted); });
                    return;
                }
                out_.push_back(Out{b, {}, platform::DoneHandler(std::move(handler))});
                writeNext();
            },
            token, b);
    }

    void sendControl(std::string frame, bool closeAfter = false) {
        if (wsClosed_) return;
        asio::const_buffer rest = writeNow(asio::buffer(frame));
        if (rest.size() == 0) {
            if (closeAfter) closeWS();
            return;
        }
        frame.erase(0, frame.size() - rest.size());
        out_.push_back(Out{{}, std::move(frame), std::nullopt, closeAfter});
        writeNext();
    }

    void writeNext() {
        if (writing_ || out_.empty()) return;
        writing_ = true;
        Out& o = out_.front();
        if (!o.done) o.bytes = asio::buffer(o.owned);
        asio::async_write(*ws_, o.bytes, asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                              self->written(ec);
                          }));
    }

    void written(error_code ec) {
        writing_ = false;
        Out o = std::move(out_.front());
        out_.pop_front();
        if (o.done) std::move(*o.done)(ec);
        if (ec || o.closeAfter) {
            // Nothing more can follow on the wire: fail what waits.
            closeWS();
            std::deque<Out> rest;
            rest.swap(out_);
            for (Out& r : rest)
                if (r.done) std::move(*r.done)(asio::error::operation_aborted);
        }
        writeNext();
        maybeFinished();
    }

    // Workstation to browser: each TCP read leaves as one binary frame, its
    // header written in front of the bytes in the same buffer. Reads that
    // find more waiting follow at once, up to kGatherReads, and their
    // frames, lying back to back, go out in one write.
    static asio::awaitable<void> down(std::shared_ptr<relaySession> self) {
        auto& s = *self;
        std::unique_ptr<char[]> buf(new char[kGatherReads * (kFrameRoom + kVNCRelayBuffer)]);
        for (int turns = 0;; ++turns) {
            if (turns == kTurnsBeforeYield) {
                turns = 0;
                co_await asio::defer(s.strand_, asio::use_awaitable);
            }
            error_code ec;
            std::size_t len = 0;
            for (int i = 0; i < kGatherReads; ++i) {
                char* payload = buf.get() + len + kFrameRoom;
                std::size_t n = s.tcp_.read_some(asio::buffer(payload, kVNCRelayBuffer), ec);
                if (n == 0) break;
                s.counts_.rx += n;
                char head[kWSMaxFrameHeader];
                std::size_t h = wsPutFrameHeader(head, kWSOpBinary, n);
                if (h < kFrameRoom) std::memmove(buf.get() + len + h, payload, n);  // at most 125 bytes
                std::memcpy(buf.get() + len, head, h);
                len += h + n;
                if (n < kVNCRelayBuffer) break;  // nothing more waiting
            }
            if (len > 0) {
                asio::const_buffer rest = s.writeNow(asio::buffer(buf.get(), len));
                if (rest.size() > 0) {
                    turns = 0;
                    auto [wec] = co_await s.sendFrame(rest, kAwait);
                    if (wec) break;
                }
            } else if (wouldBlock(ec)) {
                turns = 0;
                auto [wec] = co_await s.tcp_.async_wait(asio::socket_base::wait_read, kAwait);
                if (wec) break;
                continue;
            }
            if (ec && !wouldBlock(ec)) break;
        }
        s.endBoth();
    }

    // The next bytes from the browser into buf: 0 when the stream ended.
    asio::awaitable<std::size_t> readBrowser(char* buf) {
        for (;;) {
            if (!plain_) {
                auto [ec, n] = co_await ws_->async_read_some(asio::buffer(buf, kUpBuffer), kAwait);
                co_return ec ? 0 : n;
            }
            error_code ec;
            std::size_t n = ws_->socket().read_some(asio::buffer(buf, kUpBuffer), ec);
            if (!wouldBlock(ec)) co_return ec ? 0 : n;
            auto [wec] = co_await ws_->socket().async_wait(asio::socket_base::wait_read, kAwait);
            if (wec) co_return 0;
        }
    }

    // Browser to workstation: data payloads go on as they arrive; pings are
    // answered and never forwarded; a close frame or a broken frame ends.
    static asio::awaitable<void> up(std::shared_ptr<relaySession> self) {
        auto& s = *self;
        std::unique_ptr<char[]> buf(new char[kUpBuffer]);
        wsFrameParser parser;
        wsFeedResult got;
        std::size_t prePos = 0;
        for (;;) {
            std::size_t n = 0;
            if (prePos < s.pre_.size()) {
                n = std::min(kUpBuffer, s.pre_.size() - prePos);
                std::memcpy(buf.get(), s.pre_.data() + prePos, n);
                prePos += n;
                if (prePos == s.pre_.size()) std::string().swap(s.pre_);
            } else {
                n = co_await s.readBrowser(buf.get());
                if (n == 0) break;
            }
            parser.feed(buf.get(), n, got);
            for (const std::string& p : got.pings) s.sendControl(wsFrameHeader(kWSOpPong, p.size()) + p);
            if (got.data > 0) {
                s.counts_.tx += got.data;
                error_code ec;
                std::size_t k = s.tcp_.write_some(asio::buffer(buf.get(), got.data), ec);
                if (ec && !wouldBlock(ec)) break;
                if (k < got.data) {
                    auto [wec, w] = co_await asio::async_write(s.tcp_, asio::buffer(buf.get() + k, got.data - k), kAwait);
                    if (wec) break;
                }
            }
            if (got.closed) break;
        }
        s.endBoth();
    }

    // Whichever side ends first ends both: the workstation's connection at
    // once, the browser's after a close frame (or, when the browser does
    // not take it, after kCloseFrameWait).
    void endBoth() {
        if (ending_) return;
        ending_ = true;
        error_code ec;
        tcp_.shutdown(asio::socket_base::shutdown_both, ec);
        tcp_.close(ec);
        sendControl(wsFrameHeader(kWSOpClose, 0), true);
        if (wsClosed_) return;
        closeTimer_.expires_after(wsConn::kCloseFrameWait);
        closeTimer_.async_wait([self = shared_from_this()](error_code e) {
            if (!e) self->closeWS();
        });
    }

    void closeWS() {
        if (wsClosed_) return;
        wsClosed_ = true;
        closeTimer_.cancel();
        error_code ec;
        // Cancelled first: a write the browser never takes must end now
        // (closing alone does not end it everywhere).
        ws_->socket().cancel(ec);
        ws_->socket().shutdown(asio::socket_base::shutdown_both, ec);
        ws_->socket().close(ec);
        maybeFinished();
    }

    void pumpEnded() {
        --pumps_;
        maybeFinished();
    }

    void maybeFinished() {
        if (pumps_ > 0 || writing_ || !wsClosed_ || !ended_) return;
        auto ended = std::move(ended_);
        ended_ = nullptr;
        ended(counts_);
    }

    std::unique_ptr<platform::AsyncStream> ws_;
    asio::any_io_executor strand_;
    const bool plain_;
    std::string pre_;
    asio::ip::tcp::socket tcp_;
    asio::steady_timer closeTimer_;
    std::function<void(relayCounts)> ended_;
    std::deque<Out> out_;
    relayCounts counts_;
    int pumps_ = 2;
    bool writing_ = false;
    bool ending_ = false;
    bool wsClosed_ = false;
};

Result<std::function<void()>> bridgeWebSocketToTCP(wsConn& ws, std::unique_ptr<tcpConn> tcp,
                                                   std::function<void(relayCounts)> ended) {
    std::string pre = ws.takeBuffered();
    std::string more;
    std::unique_ptr<platform::AsyncStream> stream = ws.netConn().takeStream(more);
    if (!stream) {
        (void)tcp->close();
        (void)ws.Close();
        return Error::make("relay: connessione WebSocket non trasferibile");
    }
    pre += more;
    auto sock = platform::adoptTCP(std::move(tcp), stream->get_executor());
    if (!sock) {
        error_code ec;
        stream->socket().close(ec);
        return sock.error();
    }
    auto s = std::make_shared<relaySession>(std::move(stream), std::move(pre), std::move(*sock), std::move(ended));
    s->start();
    std::weak_ptr<relaySession> weak = s;
    return std::function<void()>([weak] {
        if (auto session = weak.lock()) session->close();
    });
}

}  // namespace velmio
