// Winsock: the outgoing interface pinned with IP_UNICAST_IF (the index in
// network byte order, as on Linux).
#include "platform/udp_own_port.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace velmio::platform {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Opens a UDP socket on a port the system chooses (port 0 in the bind).
Result<udp::socket> openUDPOwnPort(const asio::any_io_executor& ex, const std::string& ip, int ifIndex) {
    boost::system::error_code ec;
    asio::ip::address_v4 addr = asio::ip::make_address_v4(ip, ec);
    if (ec) addr = asio::ip::address_v4::any();
    udp::socket sock(ex);
    sock.open(udp::v4(), ec);
    if (ec) return errorf("listen udp {}:0: socket: {}", addr.to_string(), ec.message());
    if (!addr.is_unspecified() && ifIndex >= 1) {
        const DWORD idx = htonl(DWORD(ifIndex));
        (void)::setsockopt(sock.native_handle(), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&idx),
                           sizeof idx);
    }
    // Bound after pinning, so the interface is settled before the socket has a port.
    sock.bind(udp::endpoint(addr, 0), ec);
    if (ec) return errorf("listen udp {}:0: bind: {}", addr.to_string(), ec.message());
    return Result<udp::socket>(std::move(sock));
}

}  // namespace velmio::platform
