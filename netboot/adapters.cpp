// The adapter selection rules. The enumeration itself is in
// adapter_scan.cpp and the sockets in udp_socket.cpp.
#include "netboot/adapters.hpp"

#include "netboot/ipv4_text.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"

#include <string_view>

namespace velmio {

namespace {

// Lower-case fragments that mark hypervisor, container, VPN and tunnel
// adapters, tested in this order.
constexpr std::string_view kVirtualNameFragments[] = {
    "virtualbox", "vbox",       "vmware",     "vmnet",   "vethernet", "wsl",       "hyper-v",
    "docker",     "loopback",   "tailscale",  "zerotier", "tun",      "tap",       "vpn",
    "wireguard",  "wintun",     "nord",       "proton",  "surfshark", "openvpn",   "anyconnect",
    "cisco",      "forti",      "ppp",        "miniport", "teredo",   "isatap",
};
// Pins the table's length, so adding or removing a fragment means changing this number too.
static_assert(std::size(kVirtualNameFragments) == 27);

// An address that can name a client: IPv4, neither 0.0.0.0 nor the limited
// broadcast address.
std::optional<IPv4Bytes> usableClient(std::string_view s) {
    auto ip = parseIPv4(s);
    if (!ip) return std::nullopt;
    if (*ip == IPv4Bytes{0, 0, 0, 0} || *ip == IPv4Bytes{255, 255, 255, 255}) return std::nullopt;
    return ip;
}

// A CIDR text that does not parse holds no address, so such a record never matches a client.
bool subnetHolds(const NetAdapterInfo& a, const IPv4Bytes& ip) {
    auto net = parseIPv4CIDR(a.CIDR);
    return net && net->contains(ip);
}

}  // namespace

boost::json::object toJSON(const NetAdapterInfo& a) {
    boost::json::object o;
    o["name"] = a.Name;
    o["ip"] = a.IP;
    o["broadcast_ip"] = a.BroadcastIP;
    o["cidr"] = a.CIDR;
    o["mac"] = a.MAC;
    o["if_index"] = a.IfIndex;
    o["virtual"] = a.Virtual;
    return o;
}

// Any single sign is enough, and the name is tried last. An interface without a full six-byte
// hardware address counts as virtual whatever it is called.
bool isLikelyVirtualInterface(const InterfaceTraits& iface, const std::vector<uint8_t>& mask) {
    if (iface.hardwareAddr.size() < 6) return true;
    if (iface.pointToPoint) return true;
    if (!iface.broadcast) return true;
    if (mask.size() == 4) {
        int bits = maskPrefixLength(mask);
        // Prefixes of 31 and 32 bits leave no room for a separate broadcast address, as on
        // point-to-point links.
        if (bits == 31 || bits == 32) return true;
    }
    // The fragments are lower case and may match anywhere in the name: "vEthernet (WSL)" becomes
    // "vethernet (wsl)" and matches "vethernet".
    std::string name = asciiLower(iface.name);
    for (auto frag : kVirtualNameFragments)
        if (name.find(frag) != std::string::npos) return true;
    return false;
}

IPv4Bytes computeBroadcastIPv4(const std::vector<uint8_t>& addr, const std::vector<uint8_t>& mask) {
    IPv4Bytes limited{255, 255, 255, 255};
    if (addr.size() != 4 || mask.size() != 4) return limited;
    IPv4Bytes out{};
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(addr[i] | uint8_t(~mask[i]));
    // With no host bits left to set, as under a /32 mask, the result would be the adapter's own
    // address, so the limited broadcast address is used instead.
    if (std::equal(out.begin(), out.end(), addr.begin())) return limited;
    return out;
}

std::string FindAdapterIPForClient(const std::string& localIP, const std::string& clientIP,
                                   const std::vector<NetAdapterInfo>& adapters) {
    if (auto local = parseIPv4(trimSpace(localIP))) {
        if ((*local)[0] != 127 && *local != IPv4Bytes{0, 0, 0, 0}) return dottedIPv4(*local);
    }
    if (auto client = usableClient(trimSpace(clientIP))) {
        for (const auto& a : adapters)
            if (subnetHolds(a, *client)) return a.IP;
    }
    return "";
}

// Tries the bind list first, then the client's subnet, then the physical adapters, and finally all
// of them, so the result is empty only when adapters is. The pointers are valid only while that
// vector exists unchanged.
std::vector<const NetAdapterInfo*> pickTargetAdapters(const std::vector<NetAdapterInfo>& adapters,
                                                      const std::optional<IPv4Bytes>& client,
                                                      std::span<const std::string> bindList) {
    if (!bindList.empty()) {
        std::vector<const NetAdapterInfo*> chosen;
        for (const auto& ip : bindList) {
            const NetAdapterInfo* last = nullptr;  // a later record with the same address wins
            for (const auto& a : adapters)
                if (a.IP == ip) last = &a;
            // A bind address that no adapter has is left out; the result follows the order of the
            // bind list, not that of adapters.
            if (last) chosen.push_back(last);
        }
        if (!chosen.empty()) {
            // The client only narrows the choice within the bind list. If it is in none of the
            // chosen subnets, all chosen adapters are returned, even when an unlisted adapter
            // would hold it.
            if (client)
                for (const NetAdapterInfo* a : chosen)
                    if (subnetHolds(*a, *client)) return {a};
            return chosen;
        }
        // None of the chosen addresses exists (any more): behave as "auto".
    }
    // The first match wins, so when subnets overlap the order of adapters decides; lists from
    // adaptersFromInterfaces put physical ones first.
    if (client)
        for (const auto& a : adapters)
            if (subnetHolds(a, *client)) return {&a};

    std::vector<const NetAdapterInfo*> physical, all;
    for (const auto& a : adapters) {
        all.push_back(&a);
        if (!a.Virtual) physical.push_back(&a);
    }
    return physical.empty() ? all : physical;
}

std::vector<NetAdapterInfo> ResolveTargetAdaptersFromList(const std::vector<NetAdapterInfo>& adapters,
                                                          const std::string& clientIP, const std::string& bindIP,
                                                          const std::vector<std::string>& bindIPs) {
    std::vector<NetAdapterInfo> out;
    std::vector<std::string> bindList = NormalizeBindIPs(bindIP, bindIPs);
    for (const NetAdapterInfo* a : pickTargetAdapters(adapters, usableClient(clientIP), bindList)) out.push_back(*a);
    return out;
}

std::vector<NetAdapterInfo> ResolveTargetAdaptersMulti(const std::string& clientIP, const std::string& bindIP,
                                                       const std::vector<std::string>& bindIPs) {
    // Lists the adapters afresh on each call; the temporary list lives until the copies are made.
    return ResolveTargetAdaptersFromList(ListIPv4Adapters(), clientIP, bindIP, bindIPs);
}

std::string ResolveServerIPMulti(const std::string& clientIP, const std::string& bindIP,
                                 const std::vector<std::string>& bindIPs) {
    // With several targets the first one supplies the address; loopback is the answer when there
    // is no target or its address does not parse.
    auto targets = ResolveTargetAdaptersMulti(clientIP, bindIP, bindIPs);
    if (!targets.empty())
        if (auto ip = parseIPv4(targets.front().IP)) return dottedIPv4(*ip);
    return "127.0.0.1";
}

}  // namespace velmio
