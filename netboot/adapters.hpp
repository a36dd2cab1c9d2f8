#pragma once
// The machine's IPv4 adapters and the rules that pick the adapter and the
// server address serving a given workstation. ListIPv4Adapters enumerates
// afresh; CachedIPv4Adapters serves per-packet paths from a snapshot kept
// in step with the system's address changes.
#include "platform/error.hpp"
#include "platform/net.hpp"
#include "platform/unique_fd.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
// The adapters as ListIPv4Adapters gave them a moment ago: listed again
// (off the caller's thread) when the system reports an address or link
// change, and when the snapshot is older than kAdapterSnapshotMaxAge. Only
// the very first call lists in the caller's thread.
std::shared_ptr<const std::vector<NetAdapterInfo>> CachedIPv4Adapters();
// The same snapshot without looking at its age and without a lock, for
// reply paths; someone else must call CachedIPv4Adapters now and then so
// that an aged snapshot is taken again.
std::shared_ptr<const std::vector<NetAdapterInfo>> LatestIPv4Adapters();
inline constexpr auto kAdapterSnapshotMaxAge = std::chrono::seconds(2);
bool isLikelyVirtualInterface(const InterfaceTraits& iface, const std::vector<uint8_t>& mask);
IPv4Bytes computeBroadcastIPv4(const std::vector<uint8_t>& addr, const std::vector<uint8_t>& mask);
std::string FindAdapterIPForClient(const std::string& localIP, const std::string& clientIP,
                                   const std::vector<NetAdapterInfo>& adapters);
// clientIP: empty when absent.
std::vector<NetAdapterInfo> ResolveTargetAdaptersFromList(const std::vector<NetAdapterInfo>& adapters,
                                                          const std::string& clientIP, const std::string& bindIP,
                                                          const std::vector<std::string>& bindIPs);
// The same choice for a client address already parsed (nullopt when the
// client has no usable one) and a bind list NormalizeBindIPs already gave:
// pointers into adapters, without copies, for reply paths.
std::vector<const NetAdapterInfo*> pickTargetAdapters(const std::vector<NetAdapterInfo>& adapters,
                                                      const std::optional<IPv4Bytes>& client,
                                                      std::span<const std::string> bindList);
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
