#include "netboot/tftp_session.hpp"

#include "netboot/tftp_packet.hpp"

#include <algorithm>

namespace velmio {

namespace {
TFTPSessionParams sane(TFTPSessionParams p) {
    p.blockSize = std::max<size_t>(p.blockSize, 1);
    p.window = std::max(p.window, 1);
    return p;
}
}  // namespace

TFTPSession::TFTPSession(TFTPSessionParams params)
    : params_(sane(std::move(params))),
      // The last block always carries fewer than blockSize bytes: when the
      // size is a multiple of the block size (0 included) it is empty.
      total_((params_.fileSize + params_.blockSize) / params_.blockSize) {}

size_t TFTPSession::blockLength(uint64_t k) const {
    if (k < total_) return params_.blockSize;
    return size_t(params_.fileSize - blockOffset(total_));
}

TFTPSession::Output TFTPSession::start(TimePoint now) {
    if (!params_.oack.empty()) return sendOACK(now);
    state_ = State::Sending;
    return sendWindow(now);
}

TFTPSession::Output TFTPSession::onPacket(std::string_view datagram, TimePoint now) {
    if (state_ == State::Ended) return end();
    if (datagram.size() < 4) return wait();
    const uint16_t number = uint16_t((uint8_t(datagram[2]) << 8) | uint8_t(datagram[3]));
    switch (tftpOpcode(datagram)) {
        case kTFTPAck: return onAck(number, now);
        case kTFTPError: return onError();
        default: return onOther(now);
    }
}

TFTPSession::Output TFTPSession::onTimer(TimePoint now) {
    if (state_ == State::Ended) return end();
    if (now < deadline_) return wait();
    return retry(now);
}

TFTPSession::Output TFTPSession::onReadFailed() {
    Output out = end();
    out.packet = buildTFTPError(0, "Errore lettura disco");
    return out;
}

TFTPSession::Output TFTPSession::onAck(uint16_t number, TimePoint now) {
    if (state_ == State::Negotiating) {
        if (number != 0) return retry(now);
        state_ = State::Sending;
        return sendWindow(now);
    }
    const uint64_t last = std::min(start_ + uint64_t(params_.window) - 1, total_);
    // From the window's end down, so that with wrapped numbers the latest
    // block wins.
    for (uint64_t k = last; k >= start_; --k) {
        if (uint16_t(k) != number) continue;
        start_ = k + 1;
        if (start_ > total_) return end();  // all delivered; no wait for a repeated final ACK
        sendings_ = 0;
        reopened_ = false;
        return sendWindow(now);
    }
    if (number == uint16_t(start_ - 1)) {
        // The ACK that opened this window, again. In lock-step it is a
        // duplicate (the client's retransmission or the network's), and
        // answering each one would double every block from here on; the
        // timer resends if the block was lost. A windowed client repeats it
        // when the window's first block went missing: resend once, the
        // timer covers the rest.
        if (params_.window == 1 || reopened_) return wait();
        reopened_ = true;
    }
    return retry(now);
}

TFTPSession::Output TFTPSession::onError() { return end(); }

TFTPSession::Output TFTPSession::onOther(TimePoint now) { return retry(now); }

TFTPSession::Output TFTPSession::sendOACK(TimePoint now) {
    ++sendings_;
    deadline_ = now + kOACKWait;
    Output out;
    out.packet = params_.oack;
    out.deadline = deadline_;
    return out;
}

TFTPSession::Output TFTPSession::sendWindow(TimePoint now) {
    ++sendings_;
    deadline_ = now + kACKWait;
    Output out;
    out.firstBlock = start_;
    out.blocks = unsigned(std::min(uint64_t(params_.window), total_ - start_ + 1));
    out.deadline = deadline_;
    return out;
}

// A timeout or a reply that moves nothing: send the same again, until the
// sendings run out.
TFTPSession::Output TFTPSession::retry(TimePoint now) {
    if (state_ == State::Negotiating) return sendings_ >= kOACKSendings ? end() : sendOACK(now);
    return sendings_ >= kWindowSendings ? end() : sendWindow(now);
}

TFTPSession::Output TFTPSession::end() {
    state_ = State::Ended;
    Output out;
    out.ended = true;
    return out;
}

TFTPSession::Output TFTPSession::wait() const {
    Output out;
    out.deadline = deadline_;
    return out;
}

}  // namespace velmio
