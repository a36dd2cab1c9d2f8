// Outgoing interface pinned with IP_UNICAST_IF and SO_BINDTODEVICE, as the
// adapter sockets are.
#include "platform/udp_own_port.hpp"

#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velmio::platform {

namespace asio = boost::asio;
using udp = asio::ip::udp;

Result<udp::socket> openUDPOwnPort(const asio::any_io_executor& ex, const std::string& ip, int ifIndex) {
    boost::system::error_code ec;
    asio::ip::address_v4 addr = asio::ip::make_address_v4(ip, ec);
    if (ec) addr = asio::ip::address_v4::any();
    udp::socket sock(ex);
    sock.open(udp::v4(), ec);
    if (ec) return errorf("listen udp {}:0: {}", addr.to_string(), sysError("socket", ec.value()));
    if (!addr.is_unspecified() && ifIndex >= 1) {
        // Failures are ignored, as for the adapter sockets: only the bind decides.
        const int fd = sock.native_handle();
        uint32_t idx = htonl(uint32_t(ifIndex));
        (void)::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &idx, sizeof idx);
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(unsigned(ifIndex), name))
            (void)::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name)));
    }
    sock.bind(udp::endpoint(addr, 0), ec);
    if (ec) return errorf("listen udp {}:0: {}", addr.to_string(), sysError("bind", ec.value()));
    return Result<udp::socket>(std::move(sock));
}

}  // namespace velmio::platform
