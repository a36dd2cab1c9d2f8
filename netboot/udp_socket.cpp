// UDP sockets bound to one adapter (the socket calls: platform/net.hpp).
#include "netboot/adapters.hpp"

#include "netboot/ipv4_text.hpp"

namespace velmio {

Result<UniqueFd> listenUDPBound(const std::string& ip, uint16_t port, int ifIndex) {
    std::optional<IPv4Bytes> addr = parseIPv4(ip);
    if (addr && *addr == IPv4Bytes{0, 0, 0, 0}) addr.reset();
    std::string host = addr ? dottedIPv4(*addr) : "0.0.0.0";
    Result<UniqueFd> fd = platform::openBoundUDPSocket(addr, port, ifIndex);
    if (!fd) return errorf("listen udp {}:{}: {}", host, port, fd.error());
    return fd;
}

}  // namespace velmio
