#pragma once
// One TFTP read transfer as a state machine: a packet from the client or a
// fired timer goes in, the packets to send and the next deadline come out.
// It holds no socket, reads no clock and starts nothing: the caller passes
// the time and does the sending, so every path (windows, wrap-around,
// retransmissions, give-up) runs in tests without a network or real waits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmio {

struct TFTPSessionParams {
    size_t blockSize = 512;
    int window = 1;
    uint64_t fileSize = 0;
    std::string oack;  // the OACK to send first; empty: DATA starts at once
};

class TFTPSession {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr auto kOACKWait = std::chrono::seconds(2);
    static constexpr int kOACKSendings = 5;
    static constexpr auto kACKWait = std::chrono::seconds(3);
    static constexpr int kWindowSendings = 6;

    // What to do now. Sent in this order: `packet` (an OACK or ERROR),
    // then DATA blocks firstBlock .. firstBlock + blocks - 1 (numbered from
    // 1; the wire carries them modulo 65536). Unless `ended`, call onTimer
    // at `deadline` at the latest.
    struct Output {
        std::string packet;
        uint64_t firstBlock = 0;
        unsigned blocks = 0;
        bool ended = false;
        TimePoint deadline{};
    };

    explicit TFTPSession(TFTPSessionParams params);

    Output start(TimePoint now);
    // A datagram of at least four bytes from the client's address.
    Output onPacket(std::string_view datagram, TimePoint now);
    // The timer fired; early calls (a deadline moved later) change nothing.
    Output onTimer(TimePoint now);
    // The bytes of a window could not be read from the file.
    Output onReadFailed();

    bool ended() const { return state_ == State::Ended; }
    size_t blockSize() const { return params_.blockSize; }
    int window() const { return params_.window; }
    uint64_t totalBlocks() const { return total_; }
    // Byte offset and length of block k (1-based) within the file.
    uint64_t blockOffset(uint64_t k) const { return (k - 1) * params_.blockSize; }
    size_t blockLength(uint64_t k) const;

private:
    enum class State { Negotiating, Sending, Ended };

    // Incoming, one per packet type.
    Output onAck(uint16_t number, TimePoint now);
    Output onError();
    Output onOther(TimePoint now);
    // Outgoing.
    Output sendOACK(TimePoint now);
    Output sendWindow(TimePoint now);
    Output retry(TimePoint now);
    Output end();
    Output wait() const;  // nothing to send; the deadline stands

    TFTPSessionParams params_;
    uint64_t total_;
    State state_ = State::Negotiating;
    int sendings_ = 0;     // of the OACK, or of the current window
    uint64_t start_ = 1;   // first block of the current window
    bool reopened_ = false;  // the window was already resent on a repeated ACK
    TimePoint deadline_{};
};

}  // namespace velmio
