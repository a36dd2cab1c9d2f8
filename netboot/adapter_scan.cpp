#include "netboot/adapter_scan.hpp"

#include "netboot/ipv4_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#ifdef __linux__
#include <netpacket/packet.h>
#endif

namespace velmio {

namespace {

// glibc stores link addresses in a sockaddr_ll with room for 24 address
// bytes (InfiniBand has 20), more than the 8 of the public declaration.
constexpr size_t kMaxLinkAddr = 24;

bool allZero(const std::vector<uint8_t>& b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

std::vector<uint8_t> sockaddrBytes(const sockaddr* sa) {
    if (!sa) return {};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        return {p, p + 4};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        return {p, p + 16};
    }
    return {};
}

// The interface an address entry belongs to. Linux reports an address by
// its label, which is the device name or the device name, ':' and a tag.
ScannedInterface* ownerOf(std::vector<ScannedInterface>& list, const std::string& entryName) {
    auto byName = [&list](const std::string& n) -> ScannedInterface* {
        for (auto& i : list)
            if (i.name == n) return &i;
        return nullptr;
    };
    if (auto* i = byName(entryName)) return i;
    size_t colon = entryName.find(':');
    if (colon != std::string::npos && colon > 0)
        if (auto* i = byName(entryName.substr(0, colon))) return i;
    return nullptr;
}

// IPv4 form of a 4-byte or IPv4-mapped 16-byte address.
std::optional<IPv4Bytes> toIPv4(const std::vector<uint8_t>& b) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (b.size() == 4) return IPv4Bytes{b[0], b[1], b[2], b[3]};
    if (b.size() == 16 && std::memcmp(b.data(), mapped, 12) == 0) return IPv4Bytes{b[12], b[13], b[14], b[15]};
    return std::nullopt;
}

}  // namespace

std::vector<ScannedInterface> scanInterfaces() {
    std::vector<ScannedInterface> list;
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return list;

    auto flagsInto = [](ScannedInterface& i, unsigned flags) {
        i.up = flags & IFF_UP;
        i.loopback = flags & IFF_LOOPBACK;
        i.broadcast = flags & IFF_BROADCAST;
        i.pointToPoint = flags & IFF_POINTOPOINT;
    };
    auto addInterface = [&](const std::string& name, unsigned flags) -> ScannedInterface& {
        ScannedInterface i;
        i.name = name;
        flagsInto(i, flags);
        i.index = if_nametoindex(name.c_str());
        list.push_back(std::move(i));
        return list.back();
    };

#ifdef __linux__
    // Link entries come first and name every device as the kernel does.
    for (ifaddrs* e = head; e; e = e->ifa_next) {
        if (!e->ifa_name || !e->ifa_addr || e->ifa_addr->sa_family != AF_PACKET) continue;
        if (ownerOf(list, e->ifa_name)) continue;  // device names never hold ':'
        ScannedInterface& i = addInterface(e->ifa_name, e->ifa_flags);
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
        if (i.index == 0) i.index = ll->sll_ifindex;
        size_t n = std::min<size_t>(ll->sll_halen, kMaxLinkAddr);
        i.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + n);
        if (allZero(i.hardwareAddr)) i.hardwareAddr.clear();
    }
#endif
    for (ifaddrs* e = head; e; e = e->ifa_next) {
        if (!e->ifa_name || !e->ifa_addr) continue;
        int fam = e->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        ScannedInterface* owner = ownerOf(list, e->ifa_name);
        if (!owner) owner = &addInterface(e->ifa_name, e->ifa_flags);
        ScannedAddress a;
        a.ip = sockaddrBytes(e->ifa_addr);
        a.mask = sockaddrBytes(e->ifa_netmask);
        owner->addrs.push_back(std::move(a));
    }
    freeifaddrs(head);
    return list;
}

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
            auto ip = toIPv4(a.ip);
            if (!ip) continue;
            if ((*ip)[0] == 127 || ((*ip)[0] == 169 && (*ip)[1] == 254)) continue;
            std::vector<uint8_t> mask = a.mask;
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
            info.Virtual = isLikelyVirtualInterface(traits, mask);
            out.push_back(std::move(info));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const NetAdapterInfo& a, const NetAdapterInfo& b) {
        if (a.Virtual != b.Virtual) return !a.Virtual;
        return a.Name < b.Name;
    });
    return out;
}

std::vector<NetAdapterInfo> ListIPv4Adapters() {
    try {
        return adaptersFromInterfaces(scanInterfaces());
    } catch (const std::exception&) {
        return {};  // allocation failure: the platform "cannot enumerate"
    }
}

}  // namespace velmio
