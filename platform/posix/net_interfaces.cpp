// The machine's interfaces and host name on Linux (getifaddrs).
#include "platform/net.hpp"

#include <algorithm>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmio::platform {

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

}  // namespace

std::vector<ScannedInterface> scanInterfaces() {
    std::vector<ScannedInterface> list;
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return list;

    auto addInterface = [&](const std::string& name, unsigned flags) -> ScannedInterface& {
        ScannedInterface i;
        i.name = name;
        i.up = flags & IFF_UP;
        i.loopback = flags & IFF_LOOPBACK;
        i.broadcast = flags & IFF_BROADCAST;
        i.pointToPoint = flags & IFF_POINTOPOINT;
        i.index = if_nametoindex(name.c_str());
        list.push_back(std::move(i));
        return list.back();
    };

    try {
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
        for (ifaddrs* e = head; e; e = e->ifa_next) {
            if (!e->ifa_name || !e->ifa_addr) continue;
            int fam = e->ifa_addr->sa_family;
            if (fam != AF_INET && fam != AF_INET6) continue;
            ScannedInterface* owner = ownerOf(list, e->ifa_name);
            if (!owner) owner = &addInterface(e->ifa_name, e->ifa_flags);
            owner->addrs.push_back({sockaddrBytes(e->ifa_addr), sockaddrBytes(e->ifa_netmask)});
        }
    } catch (...) {
        freeifaddrs(head);
        throw;
    }
    freeifaddrs(head);
    return list;
}

std::string hostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

}  // namespace velmio::platform
