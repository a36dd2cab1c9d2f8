/*
 * Picks the reply's destinations by testing the cases in a fixed order, where the first match wins
 * and only the broadcast case can give two targets.
 */
#include "netboot/dhcp_destination.hpp"

namespace velmio {

namespace {

constexpr IPv4Bytes kZeroIP{0, 0, 0, 0};
constexpr IPv4Bytes kLimitedBroadcast{255, 255, 255, 255};

}  // namespace

std::vector<ReplyTarget> proxyReplyTargets(const PXERequest& req, bool onPXEPort, const IPv4Bytes& sender,
                                           uint16_t senderPort, const std::string& adapterBroadcastIP,
                                           ReplyPorts ports) {
    if (req.giaddr != kZeroIP) return {{req.giaddr, ports.dhcp}};
    bool senderUsable = sender != kZeroIP && sender != kLimitedBroadcast;
    if (onPXEPort && senderUsable) return {{sender, senderPort}};
    if (req.ciaddr == kZeroIP || req.broadcastFlag()) {
        std::vector<ReplyTarget> out;
        if (auto bc = ipv4FromText(adapterBroadcastIP); bc && *bc != kLimitedBroadcast)
            out.push_back({*bc, ports.client});
        out.push_back({kLimitedBroadcast, ports.client});
        return out;
    }
    // Reached on the PXE port only when the sender address was unusable; a sender port of 0 cannot
    // be answered, so the client port replaces it.
    return {{req.ciaddr, onPXEPort && senderPort >= 1 ? senderPort : ports.client}};
}

}  // namespace velmio
