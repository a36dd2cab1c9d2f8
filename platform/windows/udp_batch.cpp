// One send per datagram, head and body gathered by the socket call; a full
// send buffer (a non-blocking socket) ends the run for the caller to resume.
// The brief wait is a select: WSAPoll counts only whole milliseconds.
#include "platform/udp_batch.hpp"

#include <boost/asio/buffer.hpp>

#include <winsock2.h>

#include <algorithm>
#include <array>

namespace velmio::platform {

BatchSent sendDatagrams(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& to,
                        const DatagramParts* msgs, std::size_t count) {
    BatchSent out;
    for (; out.sent < count; ++out.sent) {
        const DatagramParts& m = msgs[out.sent];
        const std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(m.head, m.headLen),
                                                              boost::asio::buffer(m.body, m.bodyLen)};
        boost::system::error_code ec;
        sock.send_to(parts, to, 0, ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            out.wouldBlock = true;
            return out;
        }
        if (ec) {
            out.failed = true;
            return out;
        }
    }
    return out;
}

bool waitReadableFor(boost::asio::ip::udp::socket& sock, std::chrono::microseconds limit) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock.native_handle(), &readable);
    const auto us = std::max<long long>(limit.count(), 0);
    timeval tv{long(us / 1000000), long(us % 1000000)};
    return ::select(0, &readable, nullptr, nullptr, &tv) > 0;
}

bool idleSocketsWakeTheReactor() { return false; }

}  // namespace velmio::platform
