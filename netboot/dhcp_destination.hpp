#pragma once
// Where a ProxyDHCP reply goes: a pure choice from the request, the port it
// came in on, its sender and the replying adapter's broadcast address.
#include "netboot/dhcp_packet.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velmio {

struct ReplyTarget {
    IPv4Bytes ip{};
    uint16_t port = 0;
    bool operator==(const ReplyTarget&) const = default;
};

struct ReplyPorts {
    uint16_t dhcp = 67;    // relay agents are answered here
    uint16_t client = 68;  // broadcast and default unicast replies
};

// In order: a relay agent (giaddr set) gets the reply on the DHCP port; a
// request on the PXE port from a usable sender address goes back to that
// sender and port; without ciaddr or with the broadcast flag the reply is
// broadcast, to the adapter's directed broadcast (when it has one other
// than 255.255.255.255) and then to 255.255.255.255; otherwise it goes to
// ciaddr, at the sender's port for a PXE-port request, else the client port.
std::vector<ReplyTarget> proxyReplyTargets(const PXERequest& req, bool onPXEPort, const IPv4Bytes& sender,
                                           uint16_t senderPort, const std::string& adapterBroadcastIP,
                                           ReplyPorts ports = {});

}  // namespace velmio
