/*
 * Builds the adapter records from a snapshot of the system's network interfaces. ListIPv4Adapters
 * takes the snapshot and passes it to adaptersFromInterfaces, which skips unusable interfaces and
 * addresses, derives the broadcast address, the CIDR text and the virtual flag from each address
 * and its mask, and sorts the result. Nothing here keeps state between calls.
 */
#include "netboot/adapter_scan.hpp"

#include "netboot/ipv4_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace velmio {

std::string formatHardwareAddr(const std::vector<uint8_t>& hw) {
    std::string out;
    for (size_t i = 0; i < hw.size(); ++i) {
        if (i) out.push_back(':');
        out += fmt::format("{:02X}", hw[i]);
    }
    return out;
}

std::string formatCIDR(const IPv4Bytes& ip, const IPv4Bytes& mask) {
    int bits = maskPrefixLength({mask.begin(), mask.end()});
    if (bits >= 0) return fmt::format("{}/{}", dottedIPv4(ip), bits);
    return fmt::format("{}/{:02x}{:02x}{:02x}{:02x}", dottedIPv4(ip), mask[0], mask[1], mask[2], mask[3]);
}

std::vector<NetAdapterInfo> adaptersFromInterfaces(const std::vector<ScannedInterface>& ifaces) {
    std::vector<NetAdapterInfo> out;
    for (const auto& iface : ifaces) {
        if (!iface.up || iface.loopback) continue;
        InterfaceTraits traits{iface.name, iface.hardwareAddr, iface.pointToPoint, iface.broadcast};
        for (const auto& a : iface.addrs) {
            if (a.mask.empty()) continue;
            auto ip = ipv4FromBytes(a.ip);
            if (!ip) continue;
            if ((*ip)[0] == 127 || ((*ip)[0] == 169 && (*ip)[1] == 254)) continue;
            std::vector<uint8_t> mask = a.mask;
            // A mask in 16-byte form carries the IPv4 part in its last four bytes.
            if (mask.size() == 16) mask.erase(mask.begin(), mask.begin() + 12);
            if (mask.size() != 4) continue;
            IPv4Bytes m{mask[0], mask[1], mask[2], mask[3]};
            NetAdapterInfo info;
            info.Name = iface.name;
            info.IP = dottedIPv4(*ip);
            info.BroadcastIP = dottedIPv4(computeBroadcastIPv4({ip->begin(), ip->end()}, mask));
            info.CIDR = formatCIDR(*ip, m);
            info.MAC = formatHardwareAddr(iface.hardwareAddr);
            info.IfIndex = iface.index;
            // Judged per address, not per interface: a /32 address is marked virtual while a /24
            // on the same interface may not be.
            info.Virtual = isLikelyVirtualInterface(traits, mask);
            out.push_back(std::move(info));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const NetAdapterInfo& a, const NetAdapterInfo& b) {
        // Stable, so several addresses of one interface keep their scan order.
        if (a.Virtual != b.Virtual) return !a.Virtual;
        return a.Name < b.Name;
    });
    return out;
}

// An empty list can mean a failed scan as well as no usable adapter.
std::vector<NetAdapterInfo> ListIPv4Adapters() {
    try {
        return adaptersFromInterfaces(platform::scanInterfaces());
    } catch (const std::exception&) {
        return {};  // allocation failure: the platform "cannot enumerate"
    }
}

}  // namespace velmio
