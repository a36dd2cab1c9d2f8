// One transfer on the io_context: its socket receives one datagram at a
// time, its timer fires at the session's deadline, and whatever the session
// answers is sent at once (a window with one batched send). Completions run
// on any io thread; the transfer's mutex keeps them one at a time. Nothing
// waits for long: the brief wait for a reply below is bounded.
#include "netboot/tftp_transfer.hpp"

#include "netboot/tftp_packet.hpp"
#include "netboot/tftp_window_reader.hpp"
#include "platform/runtime.hpp"
#include "platform/udp_batch.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velmio {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {
// Requests queued for preparation at most: a flood of read requests waits
// for the client's retry instead of piling up work for the blocking pool.
constexpr size_t kMaxQueuedRequests = 256;
constexpr size_t kACKBuffer = 512;

// Transfers under way in the process. While there are few, the io thread
// that sent a block waits a moment for the client's reply itself: on a
// fast network it comes within tens of microseconds, and a round through
// the reactor (a wake-up of another thread, then the completion) costs
// more than that. Lock-step transfers are bound by exactly this latency.
// First it polls (an idle core wakes slower than the reply comes), then it
// sleeps in the system until the reply or the end of the wait (a few
// milliseconds: on a busy machine the client is often descheduled for one
// or two); at most a slice of the thread's time goes to one transfer
// before the handlers queued meanwhile run. With more transfers the io
// threads are left to all of them.
std::atomic<int> activeTransfers{0};
constexpr auto kReplySpin = std::chrono::microseconds(100);
constexpr auto kReplyWait = std::chrono::microseconds(3000);
constexpr auto kBriefSlice = std::chrono::milliseconds(4);

bool briefWaitAllowed() {
    static const int limit = std::max(1, int(std::thread::hardware_concurrency() / 4));
    return activeTransfers.load(std::memory_order_relaxed) <= limit;
}

// The owner of transfer sockets while their io thread waits on them itself.
// It is never run: nobody watches the sockets registered with it. Left on
// the io_context's reactor (on Linux), each datagram that arrives with no
// operation pending would wake a reactor thread for nothing, and that
// thread would wake another: the cores and the wake-ups the client needs,
// spent on every block.
asio::io_context& quietOwner() {
    static auto* ctx = new asio::io_context();
    return *ctx;
}
}  // namespace

bool TFTPActivity::beginRequest(const std::string& key) {
    std::lock_guard lk(mu_);
    if (stopping_ || requests_ >= kMaxQueuedRequests || !keys_.insert(key).second) return false;
    ++requests_;
    return true;
}

void TFTPActivity::endRequest(const std::string& key, bool served) {
    std::lock_guard lk(mu_);
    --requests_;
    if (!served) keys_.erase(key);
    cv_.notify_all();
}

bool TFTPActivity::admit(const std::shared_ptr<TFTPTransfer>& t, const std::string& key) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    transfers_.emplace(t.get(), Entry{t, key});
    return true;
}

void TFTPActivity::leave(const TFTPTransfer* t) {
    std::lock_guard lk(mu_);
    if (auto it = transfers_.find(t); it != transfers_.end()) {
        keys_.erase(it->second.key);
        transfers_.erase(it);
    }
    cv_.notify_all();
}

class TFTPTransfer : public std::enable_shared_from_this<TFTPTransfer> {
public:
    TFTPTransfer(std::shared_ptr<TFTPActivity> activity, TFTPPrepared p)
        : activity_(std::move(activity)),
          sock_(std::move(p.sock)),
          quiet_(quietOwner()),
          timer_(sock_.get_executor()),
          client_(p.client),
          session_(std::move(p.params)),
          reader_(std::move(p.source), session_.blockSize(), session_.window(), session_.totalBlocks()),
          headers_(size_t(session_.window())),
          parts_(size_t(session_.window())) {
        // Sends never wait: a full buffer is waited out asynchronously.
        boost::system::error_code ec;
        sock_.non_blocking(true, ec);
    }

    ~TFTPTransfer() {
        if (!admitted_) return;
        activeTransfers.fetch_sub(1, std::memory_order_relaxed);
        activity_->leave(this);
    }

    void markAdmitted() {
        admitted_ = true;
        activeTransfers.fetch_add(1, std::memory_order_relaxed);
    }

    void start() {
        run([](TFTPTransfer& t) {
            t.apply(t.session_.start(Clock::now()));
            t.awaitReply();
        });
    }

    void close() {
        run([](TFTPTransfer& t) { t.finish(); });
    }

private:
    using Clock = TFTPSession::Clock;

    // Runs fn(*this) on an io thread, alone among this transfer's handlers.
    template <class F>
    void run(F fn) {
        asio::post(sock_.get_executor(), locked(fn));
    }
    // The same, after the handlers already queued, preferably on this very
    // thread: no other thread is woken for it.
    template <class F>
    void runNext(F fn) {
        asio::defer(sock_.get_executor(), locked(fn));
    }
    template <class F>
    auto locked(F fn) {
        return [self = shared_from_this(), fn] {
            std::lock_guard lk(self->mu_);
            fn(*self);
        };
    }

    // The transfer's socket where it is now: on the io_context, or with
    // the quiet owner during a brief wait.
    udp::socket& socket() { return quiet_.is_open() ? quiet_ : sock_; }

    // Moves the socket between its owners; no operation may be pending on
    // it. Where the io_context's reactor is not woken by idle sockets, or
    // the system refuses to hand the socket over, it stays where it is.
    void toQuiet() {
        if (platform::idleSocketsWakeTheReactor() && sock_.is_open()) moveSocket(sock_, quiet_);
    }
    void toWatched() {
        if (quiet_.is_open()) moveSocket(quiet_, sock_);
    }
    void moveSocket(udp::socket& from, udp::socket& to) {
        boost::system::error_code ec;
        const auto handle = from.release(ec);
        if (ec) return;
        to.assign(udp::v4(), handle, ec);
        if (!ec) {
            to.non_blocking(true, ec);
            return;
        }
        from.assign(udp::v4(), handle, ec);
        if (ec) {
            // Neither owner took it (the system is out of watch slots): the
            // transfer cannot go on, and the handle cannot be closed.
            closed_ = true;
            timer_.cancel();
        }
    }

    void apply(const TFTPSession::Output& out) {
        if (closed_) return;
        if (!out.packet.empty()) {
            boost::system::error_code ec;
            socket().send_to(asio::buffer(out.packet), client_, 0, ec);
        }
        if (out.blocks) sendWindow(out.firstBlock, out.blocks);
        if (closed_) return;
        if (out.ended) return finish();
        schedule(out.deadline);
    }

    // Hands the window's blocks to the system in one batch, then reads the
    // next window while the client takes this one in.
    void sendWindow(uint64_t first, unsigned count) {
        Result<std::string_view> bytes = reader_.window(first, count);
        if (!bytes) return apply(session_.onReadFailed());
        const size_t block = session_.blockSize();
        const size_t got = bytes->size();
        for (unsigned i = 0; i < count; ++i) {
            const size_t from = size_t(i) * block;
            putDataHeader(headers_[i].data(), first + i);
            parts_[i] = {headers_[i].data(), 4, bytes->data() + from, from >= got ? 0 : std::min(block, got - from)};
        }
        partsCount_ = count;
        partsSent_ = 0;
        if (!awaitingWritable_) flush();
        reader_.readAhead();
    }

    void flush() {
        platform::BatchSent r =
            platform::sendDatagrams(socket(), client_, parts_.data() + partsSent_, partsCount_ - partsSent_);
        partsSent_ += r.sent;
        // A refused datagram drops the rest of the window: the client's
        // ACK tells where to go on.
        if (r.failed) partsSent_ = partsCount_;
        if (!r.wouldBlock) return;
        toWatched();
        if (closed_) return;
        awaitingWritable_ = true;
        sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            std::lock_guard lk(self->mu_);
            self->awaitingWritable_ = false;
            if (!ec && !self->closed_) self->flush();
        });
    }

    void receive() {
        sock_.async_receive_from(asio::buffer(rbuf_), from_,
                                 [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                                     std::lock_guard lk(self->mu_);
                                     self->received(ec, n);
                                 });
    }

    void received(boost::system::error_code ec, size_t n) {
        if (closed_) return;
        if (ec) {
            // ICMP errors from an earlier send do not end a transfer.
            if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) return receive();
            return finish();
        }
        handle(rbuf_.data(), n, from_);
        awaitReply();
    }

    // Waits for the next reply on this thread for a moment and answers it
    // at once; the next reply likewise, for a slice of the thread's time,
    // after which the wait goes on behind the handlers queued meanwhile.
    // A reply that is slow to come is left to the pending receive.
    void awaitReply() {
        if (closed_) return;
        if (briefWaitAllowed() && !awaitingWritable_) {
            toQuiet();
            const bool more = !closed_ && waitReplyBriefly();
            if (closed_) return;
            if (more && !awaitingWritable_) return runNext([](TFTPTransfer& t) { t.awaitReply(); });
        }
        toWatched();
        if (!closed_) receive();
    }

    // True when the slice ended while replies kept coming.
    bool waitReplyBriefly() {
        std::array<char, kACKBuffer> buf;
        udp::endpoint from;
        const auto sliceEnd = Clock::now() + kBriefSlice;
        auto since = Clock::now();
        while (!closed_ && !awaitingWritable_) {
            boost::system::error_code ec;
            const size_t n = socket().receive_from(asio::buffer(buf), from, 0, ec);
            const auto now = Clock::now();
            if (!ec) {
                handle(buf.data(), n, from);
                // The wait for the next reply starts once this one's answer is sent.
                since = Clock::now();
                if (since >= sliceEnd) return !closed_;
                continue;
            }
            const auto waited = now - since;
            if (ec != asio::error::would_block || waited >= kReplyWait) return false;
            if (waited < kReplySpin) {
                std::this_thread::yield();
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(kReplyWait - waited);
            if (!platform::waitReadableFor(socket(), left)) return false;
        }
        return false;
    }

    // Replies count only from the client's address and port: a socket may
    // get the port of a transfer that just ended, and that transfer's
    // client (on the same host as this one, perhaps) may still be sending.
    void handle(const char* data, size_t n, const udp::endpoint& from) {
        if (n >= 4 && from == client_)
            apply(session_.onPacket(std::string_view(data, n), Clock::now()));
    }

    // Replies already waiting when the timer fires arrived in time and are
    // taken first: on a busy machine their completion may simply not have
    // run yet, and a needless resend (of an OACK above all) makes strict
    // clients give up. Own buffers: the pending receive owns rbuf_ and
    // from_.
    void takeWaitingReplies() {
        std::array<char, kACKBuffer> buf;
        udp::endpoint from;
        for (int i = 0; i < 64 && !closed_; ++i) {
            boost::system::error_code ec;
            const size_t n = socket().receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) return;
            handle(buf.data(), n, from);
        }
    }

    // One wait is kept pending. Deadlines only move later, so a wait armed
    // for an earlier one fires, finds the session not yet due and is armed
    // again: no cancel per window.
    void schedule(TFTPSession::TimePoint deadline) {
        if (timerArmed_ && timerAt_ <= deadline) return;
        timerArmed_ = true;
        timerAt_ = deadline;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](boost::system::error_code ec) {
            std::lock_guard lk(self->mu_);
            if (ec || gen != self->timerGen_ || self->closed_) return;
            self->timerArmed_ = false;
            self->takeWaitingReplies();
            // A reply the reactor already took from the socket may be
            // queued behind this handler: let it go first.
            self->run([](TFTPTransfer& t) {
                if (!t.closed_) t.apply(t.session_.onTimer(Clock::now()));
            });
        });
    }

    void finish() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        timer_.cancel();
        sock_.close(ec);
        quiet_.close(ec);
    }

    std::shared_ptr<TFTPActivity> activity_;
    std::mutex mu_;  // held by every handler of this transfer
    udp::socket sock_;   // on the io_context, watched by its reactor
    udp::socket quiet_;  // the same socket during a brief wait (else closed)
    platform::IoLoad load_{sock_.get_executor()};
    asio::steady_timer timer_;
    udp::endpoint client_;
    TFTPSession session_;
    TFTPWindowReader reader_;
    bool admitted_ = false;
    bool closed_ = false;

    std::vector<std::array<unsigned char, 4>> headers_;
    std::vector<platform::DatagramParts> parts_;
    size_t partsCount_ = 0, partsSent_ = 0;
    bool awaitingWritable_ = false;

    std::array<char, kACKBuffer> rbuf_{};
    udp::endpoint from_;

    bool timerArmed_ = false;
    TFTPSession::TimePoint timerAt_{};
    uint64_t timerGen_ = 0;
};

void TFTPActivity::stopAndWait() {
    std::vector<std::shared_ptr<TFTPTransfer>> open;
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (auto& [ptr, entry] : transfers_)
        if (auto t = entry.transfer.lock()) open.push_back(std::move(t));
    lk.unlock();
    for (auto& t : open) t->close();
    open.clear();
    lk.lock();
    cv_.wait(lk, [this] { return requests_ == 0 && transfers_.empty(); });
}

bool launchTFTPTransfer(const std::shared_ptr<TFTPActivity>& activity, TFTPPrepared prepared,
                        const std::string& key) {
    auto t = std::make_shared<TFTPTransfer>(activity, std::move(prepared));
    if (!activity->admit(t, key)) return false;
    t->markAdmitted();
    t->start();
    return true;
}

}  // namespace velmio
