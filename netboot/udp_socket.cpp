// UDP sockets bound to one adapter.
//
// Pinning the outgoing interface on Linux: the socket gets IP_UNICAST_IF
// (the index in network byte order; it steers unicast and 255.255.255.255,
// and needs no privilege) and SO_BINDTODEVICE on the adapter's name. The
// latter is the firm one: the route lookup of every datagram is confined to
// that device, so a limited broadcast leaves through it even when another
// adapter carries the same address. It also means the socket only receives
// what arrives on that device.
//
// What callers should expect when receiving: a socket bound to a specific
// unicast address does not receive broadcasts on Linux (neither
// 255.255.255.255 nor the subnet's directed broadcast), only datagrams sent
// to that address. Broadcast requests (DHCPDISCOVER) reach the wildcard
// socket on the same port, which SO_REUSEADDR lets coexist with the
// per-adapter sockets; replies then go out through the adapter's socket.
#include "netboot/adapters.hpp"

#include "netboot/ipv4_text.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmio {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> listenUDPBound(const std::string& ip, uint16_t port, int ifIndex) {
    std::optional<IPv4Bytes> addr = parseIPv4(ip);
    if (addr && *addr == IPv4Bytes{0, 0, 0, 0}) addr.reset();
    std::string host = addr ? dottedIPv4(*addr) : "0.0.0.0";

    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return errorf("listen udp {}:{}: {}", host, port, sysError("socket", errno));

    // Option failures are deliberately ignored: only the bind decides.
    int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (addr) {
        std::memcpy(&sa.sin_addr, addr->data(), 4);
        in_addr mcast{};
        std::memcpy(&mcast, addr->data(), 4);
        (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &mcast, sizeof mcast);
        if (ifIndex >= 1) {
            uint32_t idx = htonl(uint32_t(ifIndex));
            (void)::setsockopt(fd.get(), IPPROTO_IP, IP_UNICAST_IF, &idx, sizeof idx);
            char name[IF_NAMESIZE] = {};
            if (::if_indextoname(unsigned(ifIndex), name))
                (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name)));
        }
    } else {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return errorf("listen udp {}:{}: {}", host, port, sysError("bind", errno));
    return Result<UniqueFd>(std::move(fd));
}

}  // namespace velmio
