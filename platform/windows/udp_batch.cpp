// One send per datagram, head and body gathered by the socket call; a full
// send buffer (a non-blocking socket) ends the run for the caller to resume.
#include "platform/udp_batch.hpp"

#include <boost/asio/buffer.hpp>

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

}  // namespace velmio::platform
