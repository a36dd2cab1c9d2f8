// One transfer on the io_context: its socket receives one datagram at a
// time, its timer fires at the session's deadline, and whatever the session
// answers is sent at once (a window with one batched send). All of it runs
// on the socket's strand; nothing blocks.
#include "netboot/tftp_transfer.hpp"

#include "netboot/tftp_packet.hpp"
#include "platform/udp_batch.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <array>
#include <vector>

namespace velmio {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {
// Requests queued for preparation at most: a flood of read requests waits
// for the client's retry instead of piling up work for the blocking pool.
constexpr size_t kMaxQueuedRequests = 256;
constexpr size_t kACKBuffer = 512;

// Transfers under way in the process. While there are few, a reply is
// first awaited by polling the socket for a short while: on a fast network
// a client answers within tens of microseconds, sooner than an idle core
// wakes a sleeping thread, and lock-step transfers are bound by exactly
// that latency. With more transfers the io threads are left to them.
std::atomic<int> activeTransfers{0};
constexpr auto kReplySpin = std::chrono::microseconds(100);
constexpr auto kSpinSlice = std::chrono::milliseconds(2);

bool spinAllowed() {
    static const int limit = std::max(1, int(std::thread::hardware_concurrency() / 4));
    return activeTransfers.load(std::memory_order_relaxed) <= limit;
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
          timer_(sock_.get_executor()),
          client_(p.client),
          source_(std::move(p.source)),
          session_(std::move(p.params)),
          data_(session_.blockSize() * size_t(session_.window())),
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
        asio::post(sock_.get_executor(), [self = shared_from_this()] {
            self->apply(self->session_.start(Clock::now()));
            self->awaitReplyBriefly();
            if (!self->closed_) self->receive();
        });
    }

    void close() {
        asio::post(sock_.get_executor(), [self = shared_from_this()] { self->finish(); });
    }

private:
    using Clock = TFTPSession::Clock;

    void apply(const TFTPSession::Output& out) {
        if (closed_) return;
        if (!out.packet.empty()) {
            boost::system::error_code ec;
            sock_.send_to(asio::buffer(out.packet), client_, 0, ec);
        }
        if (out.blocks) sendWindow(out.firstBlock, out.blocks);
        if (closed_) return;
        if (out.ended) return finish();
        schedule(out.deadline);
    }

    // Reads the window's bytes in one call and hands its blocks to the
    // system in one batch.
    void sendWindow(uint64_t first, unsigned count) {
        const size_t block = session_.blockSize();
        const uint64_t off = session_.blockOffset(first);
        const uint64_t size = source_.size;
        // Never past the size announced at open, so the last block is the
        // short one the client waits for even if the file grew.
        const size_t want = size_t(std::min<uint64_t>(uint64_t(count) * block, size - std::min(off, size)));
        Result<size_t> got = source_.readAt(off, data_.data(), want);
        if (!got) return apply(session_.onReadFailed());
        for (unsigned i = 0; i < count; ++i) {
            const size_t from = size_t(i) * block;
            putDataHeader(headers_[i].data(), first + i);
            parts_[i] = {headers_[i].data(), 4, data_.data() + from, from >= *got ? 0 : std::min(block, *got - from)};
        }
        partsCount_ = count;
        partsSent_ = 0;
        if (!awaitingWritable_) flush();
    }

    void flush() {
        platform::BatchSent r = platform::sendDatagrams(sock_, client_, parts_.data() + partsSent_, partsCount_ - partsSent_);
        partsSent_ += r.sent;
        // A refused datagram drops the rest of the window: the client's
        // ACK tells where to go on.
        if (r.failed) partsSent_ = partsCount_;
        if (!r.wouldBlock) return;
        awaitingWritable_ = true;
        sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
            self->awaitingWritable_ = false;
            if (!ec && !self->closed_) self->flush();
        });
    }

    void receive() {
        sock_.async_receive_from(asio::buffer(rbuf_), from_,
                                 [self = shared_from_this()](boost::system::error_code ec, size_t n) {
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
        awaitReplyBriefly();
        if (!closed_) receive();
    }

    // Polls for the next reply for a moment and answers it at once, for at
    // most a short slice of the io thread; then the pending receive takes
    // over again.
    void awaitReplyBriefly() {
        if (!spinAllowed()) return;
        std::array<char, kACKBuffer> buf;
        udp::endpoint from;
        const auto sliceEnd = Clock::now() + kSpinSlice;
        auto waitEnd = Clock::now() + kReplySpin;
        while (!closed_) {
            boost::system::error_code ec;
            const size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
            const auto now = Clock::now();
            if (!ec) {
                handle(buf.data(), n, from);
                if (now >= sliceEnd) return;
                waitEnd = now + kReplySpin;
                continue;
            }
            if (ec != asio::error::would_block || now >= waitEnd) return;
            std::this_thread::yield();
        }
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
            const size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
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
            if (ec || gen != self->timerGen_ || self->closed_) return;
            self->timerArmed_ = false;
            self->takeWaitingReplies();
            // A reply the reactor already took from the socket may wait on
            // the strand behind this handler: let it go first.
            asio::post(self->sock_.get_executor(), [self] {
                if (!self->closed_) self->apply(self->session_.onTimer(Clock::now()));
            });
        });
    }

    void finish() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        timer_.cancel();
        sock_.close(ec);
    }

    std::shared_ptr<TFTPActivity> activity_;
    udp::socket sock_;
    asio::steady_timer timer_;
    udp::endpoint client_;
    TFTPSource source_;
    TFTPSession session_;
    bool admitted_ = false;
    bool closed_ = false;

    std::vector<char> data_;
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
