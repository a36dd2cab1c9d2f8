// sendmmsg: up to a whole window per system call; ppoll for the brief wait.
#include "platform/udp_batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace velmio::platform {

// Sends in groups of up to 64: 150 messages go as 64, 64 and 22 when the kernel takes them all.
// out.sent tells the caller where to resume after an early return.
BatchSent sendDatagrams(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& to,
                        const DatagramParts* msgs, std::size_t count) {
    constexpr std::size_t kChunk = 64;
    mmsghdr hdrs[kChunk];
    iovec iov[2 * kChunk];
    BatchSent out;
    while (out.sent < count) {
        const std::size_t n = std::min(kChunk, count - out.sent);
        for (std::size_t i = 0; i < n; ++i) {
            const DatagramParts& m = msgs[out.sent + i];
            // Head and body stay in the caller's buffers; the kernel joins the two pieces into one
            // datagram.
            iov[2 * i] = {const_cast<void*>(m.head), m.headLen};
            iov[2 * i + 1] = {const_cast<void*>(m.body), m.bodyLen};
            hdrs[i] = {};
            hdrs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            hdrs[i].msg_hdr.msg_namelen = socklen_t(to.size());
            hdrs[i].msg_hdr.msg_iov = &iov[2 * i];
            hdrs[i].msg_hdr.msg_iovlen = 2;
        }
        // May take fewer than n; the next round rebuilds the headers from the first unsent
        // message.
        const int r = ::sendmmsg(sock.native_handle(), hdrs, unsigned(n), MSG_DONTWAIT);
        if (r > 0) {
            out.sent += std::size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out.wouldBlock = true;
        else out.failed = true;
        return out;
    }
    return out;
}

bool waitReadableFor(boost::asio::ip::udp::socket& sock, std::chrono::microseconds limit) {
    pollfd p{sock.native_handle(), POLLIN, 0};
    // A negative limit becomes 0, a check without waiting.
    const auto us = std::max<std::int64_t>(limit.count(), 0);
    // 1,500,000 µs becomes 1 s and 500,000,000 ns.
    const timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    // A timeout, an interrupted wait and an error all give false.
    return ::ppoll(&p, 1, &ts, nullptr) > 0 && (p.revents & POLLIN);
}

bool idleSocketsWakeTheReactor() { return true; }

}  // namespace velmio::platform
