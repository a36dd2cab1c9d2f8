#pragma once
// The machine's IPv4 adapters and the rules that pick the adapter and the
// server address serving a given workstation. Stateless: every call
// enumerates the adapters afresh.
#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/unique_fd.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace velmio {

struct NetAdapterInfo {
    std::string Name;         // name
    std::string IP;           // ip
    std::string BroadcastIP;  // broadcast_ip
    std::string CIDR;         // cidr
    std::string MAC;          // mac
    int64_t IfIndex = 0;      // if_index
    bool Virtual = false;     // virtual
    bool operator==(const NetAdapterInfo&) const = default;
};

boost::json::object toJSON(const NetAdapterInfo& a);

// What isLikelyVirtualInterface looks at.
struct InterfaceTraits {
    std::string name;
    std::vector<uint8_t> hardwareAddr;
    bool pointToPoint = false;
    bool broadcast = false;
};

std::vector<NetAdapterInfo> ListIPv4Adapters();
bool isLikelyVirtualInterface(const InterfaceTraits& iface, const std::vector<uint8_t>& mask);
IPv4Bytes computeBroadcastIPv4(const std::vector<uint8_t>& addr, const std::vector<uint8_t>& mask);
std::string FindAdapterIPForClient(const std::string& localIP, const std::string& clientIP,
                                   const std::vector<NetAdapterInfo>& adapters);
// clientIP: empty when absent.
std::vector<NetAdapterInfo> ResolveTargetAdaptersFromList(const std::vector<NetAdapterInfo>& adapters,
                                                          const std::string& clientIP, const std::string& bindIP,
                                                          const std::vector<std::string>& bindIPs);
std::vector<NetAdapterInfo> ResolveTargetAdaptersMulti(const std::string& clientIP, const std::string& bindIP,
                                                       const std::vector<std::string>& bindIPs);
std::string ResolveServerIPMulti(const std::string& clientIP, const std::string& bindIP,
                                 const std::vector<std::string>& bindIPs);

using platform::UniqueFd;

// An IPv4 UDP socket bound to ip:port (the wildcard when ip is empty,
// 0.0.0.0 or not IPv4), with address reuse and broadcast on and, when
// bound to an address with ifIndex >= 1, its outgoing interface pinned to
// that adapter so that even 255.255.255.255 leaves through it.
Result<UniqueFd> listenUDPBound(const std::string& ip, uint16_t port, int ifIndex);

}  // namespace velmio
