#pragma once
// Which addresses the assistance relay may connect to. A workstation
// reports its own address, so a forged report must not point the relay at
// the server itself, at loopback services or at many hosts at once.
#include <string>
#include <string_view>
#include <vector>

namespace velmio {

struct ServerAddress {
    std::string ip;         // one of the server's own IPv4 addresses
    std::string broadcast;  // its subnet's broadcast address ("" when none)
};

// "" when the relay may connect to ip; otherwise why not: the address is
// not a dotted IPv4 address, or is loopback, unspecified, multicast, the
// limited broadcast, a subnet broadcast or an address of the server.
// loopbackAllowed lets tests reach a stand-in of their own on loopback.
std::string refusedRelayTarget(std::string_view ip, const std::vector<ServerAddress>& server,
                               bool loopbackAllowed = false);

}  // namespace velmio
