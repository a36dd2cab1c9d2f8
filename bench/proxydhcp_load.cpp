// PXE firmware load generator for the ProxyDHCP comparison, run inside a
// client namespace. Sends hand-built frames on a packet socket (DISCOVERs
// from 0.0.0.0 as firmware without an address does) and times the replies
// seen on the same socket.
//
//   bench_proxydhcp_load latency IFACE SERVER_IP COUNT
//       one workstation, COUNT DISCOVERs with distinct xids, one at a time
//   bench_proxydhcp_load request IFACE SERVER_IP COUNT CLIENT_IP
//       one workstation holding CLIENT_IP, COUNT REQUESTs to SERVER_IP:4011
//       with distinct xids, one at a time (after one DISCOVER that finds
//       the server's hardware address)
//   In both modes IFACE, SERVER_IP (and CLIENT_IP) may be comma-separated
//   lists of the same length, one server behind each interface: the
//   exchanges then alternate between the servers (which one goes first
//   rotates), so that a machine whose load drifts during the run weighs
//   on every server alike; one JSON line per server, in list order.
//   bench_proxydhcp_load storm IFACE SERVER_IP COUNT OUTSTANDING FIRST_IP
//       COUNT workstations (addresses FIRST_IP, FIRST_IP+1, ... which the
//       namespace must hold), at most OUTSTANDING booting at once: each
//       sends a DISCOVER and, on the OFFER, a REQUEST from its address to
//       SERVER_IP:4011. No retransmissions: a request unanswered within 2 s
//       is a lost answer.
//
// Prints one JSON line with the figures (milliseconds).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Mac = std::array<uint8_t, 6>;

constexpr uint32_t kDiscoverXid = 0x10000000;
constexpr uint32_t kRequestXid = 0x20000000;

struct Link {
    int fd = -1;
    int ifindex = 0;
    Mac mac{};
};

Link openLink(const char* iface) {
    Link l;
    l.fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_IP));
    if (l.fd < 0) {
        std::perror("socket(AF_PACKET)");
        std::exit(1);
    }
    l.ifindex = int(if_nametoindex(iface));
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", iface);
    if (l.ifindex == 0 || ::ioctl(l.fd, SIOCGIFHWADDR, &ifr) != 0) {
        std::perror(iface);
        std::exit(1);
    }
    std::memcpy(l.mac.data(), ifr.ifr_hwaddr.sa_data, 6);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    sll.sll_ifindex = l.ifindex;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    int buf = 8 << 20;
    ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    return l;
}

uint16_t ipChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

Mac workstationMac(uint32_t i) { return {0x02, 0x56, 0x4c, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}; }

// A BOOTREQUEST as OVMF sends it.
std::vector<uint8_t> bootRequest(uint8_t type, uint32_t xid, const Mac& mac, uint32_t ciaddr) {
    std::vector<uint8_t> d(240, 0);
    d[0] = 1;
    d[1] = 1;
    d[2] = 6;
    uint32_t nx = htonl(xid);
    std::memcpy(&d[4], &nx, 4);
    if (ciaddr == 0) d[10] = 0x80;  // broadcast flag
    std::memcpy(&d[12], &ciaddr, 4);
    std::memcpy(&d[28], mac.data(), 6);
    const uint8_t cookie[4] = {0x63, 0x82, 0x53, 0x63};
    std::memcpy(&d[236], cookie, 4);
    auto opt = [&](uint8_t code, std::vector<uint8_t> v) {
        d.push_back(code);
        d.push_back(uint8_t(v.size()));
        d.insert(d.end(), v.begin(), v.end());
    };
    opt(53, {type});
    opt(57, {0x05, 0xc0});
    opt(93, {0x00, 0x07});
    opt(94, {0x01, 0x03, 0x00});
    std::vector<uint8_t> uuid(17, 0);
    std::memcpy(&uuid[11], mac.data(), 6);
    opt(97, uuid);
    std::string vc = "PXEClient:Arch:00007:UNDI:003000";
    opt(60, std::vector<uint8_t>(vc.begin(), vc.end()));
    d.push_back(255);
    return d;
}

std::vector<uint8_t> frame(const Mac& src, const Mac& dst, uint32_t srcIP, uint32_t dstIP, uint16_t sport,
                           uint16_t dport, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(14 + 20 + 8 + payload.size(), 0);
    std::memcpy(&f[0], dst.data(), 6);
    std::memcpy(&f[6], src.data(), 6);
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    ip[0] = 0x45;
    uint16_t total = htons(uint16_t(20 + 8 + payload.size()));
    std::memcpy(ip + 2, &total, 2);
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(ip + 12, &srcIP, 4);
    std::memcpy(ip + 16, &dstIP, 4);
    uint16_t sum = htons(ipChecksum(ip, 20));
    std::memcpy(ip + 10, &sum, 2);
    uint8_t* udp = ip + 20;
    uint16_t v = htons(sport);
    std::memcpy(udp, &v, 2);
    v = htons(dport);
    std::memcpy(udp + 2, &v, 2);
    v = htons(uint16_t(8 + payload.size()));
    std::memcpy(udp + 4, &v, 2);  // checksum 0: none, allowed over IPv4
    std::memcpy(udp + 8, payload.data(), payload.size());
    return f;
}

void sendFrame(const Link& l, const std::vector<uint8_t>& f) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = l.ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, f.data(), 6);
    ::sendto(l.fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

struct Reply {
    uint32_t xid;
    uint8_t type;
    Mac serverMac;
    Clock::time_point at;
};

// Reads one frame if it is a BOOTREPLY from a server port.
bool readReply(const Link& l, Reply& out) {
    uint8_t buf[2048];
    sockaddr_ll from{};
    socklen_t fl = sizeof(from);
    ssize_t n = ::recvfrom(l.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return false;
    auto now = Clock::now();
    if (from.sll_pkttype == PACKET_OUTGOING || n < 14 + 20 + 8 + 240) return false;
    const uint8_t* ip = buf + 14;
    size_t ihl = size_t(ip[0] & 0x0f) * 4;
    if (ip[9] != 17 || size_t(n) < 14 + ihl + 8 + 240) return false;
    const uint8_t* udp = ip + ihl;
    uint16_t sport = uint16_t(udp[0] << 8 | udp[1]);
    if (sport != 67 && sport != 4011) return false;
    const uint8_t* b = udp + 8;
    if (b[0] != 2) return false;
    out.xid = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
    out.type = 0;
    for (size_t i = 240; i + 2 < size_t(n - (b - buf));) {
        uint8_t code = b[i];
        if (code == 255) break;
        if (code == 0) { ++i; continue; }
        if (code == 53) { out.type = b[i + 2]; break; }
        i += 2 + b[i + 1];
    }
    std::memcpy(out.serverMac.data(), buf + 6, 6);
    out.at = now;
    return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t idx = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

void waitReadable(const Link& l, int timeoutMs) {
    pollfd p{l.fd, POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
}

const Mac kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Sends req and waits up to 1 s for the reply with its xid; the latency in
// ms, or a negative value when none came. Late copies of earlier replies
// are dropped first; the second copy of a broadcast reply is let go by.
double timedExchange(const Link& l, const std::vector<uint8_t>& f, uint32_t xid, Mac* serverMac = nullptr) {
    while (true) {
        Reply r;
        if (!readReply(l, r)) break;
    }
    auto sent = Clock::now();
    sendFrame(l, f);
    double got = -1;
    while (got < 0 && Clock::now() - sent < std::chrono::seconds(1)) {
        waitReadable(l, 50);
        Reply r;
        while (readReply(l, r)) {
            if (r.xid == xid) {
                got = ms(r.at - sent);
                if (serverMac) *serverMac = r.serverMac;
                break;
            }
        }
    }
    auto settle = Clock::now() + std::chrono::milliseconds(3);
    while (Clock::now() < settle) {
        Reply r;
        if (!readReply(l, r)) waitReadable(l, 1);
    }
    return got;
}

void printLatency(const char* mode, int sent, const std::vector<double>& lat, int lost) {
    std::printf("{\"mode\":\"%s\",\"sent\":%d,\"answered\":%zu,\"lost\":%d,\"median_ms\":%.3f,"
                "\"p99_ms\":%.3f,\"max_ms\":%.3f}\n",
                mode, sent, lat.size(), lost, percentile(lat, 0.5), percentile(lat, 0.99), percentile(lat, 1.0));
}

// Runs count rounds of one exchange per server; exchange(k, i) returns the
// latency of round i with server k, or a negative value when lost.
template <typename Exchange>
void alternate(const char* mode, size_t servers, int count, Exchange exchange) {
    std::vector<std::vector<double>> lat(servers);
    std::vector<int> lost(servers, 0);
    for (int i = 0; i < count; ++i) {
        for (size_t j = 0; j < servers; ++j) {
            size_t k = (size_t(i) + j) % servers;
            double t = exchange(k, i);
            if (t < 0) ++lost[k];
            else lat[k].push_back(t);
        }
    }
    for (size_t k = 0; k < servers; ++k) printLatency(mode, count, lat[k], lost[k]);
}

int runLatency(const std::vector<Link>& links, int count) {
    Mac mac = workstationMac(0xffff);
    alternate("latency", links.size(), count, [&](size_t k, int i) {
        const Link& l = links[k];
        uint32_t xid = kDiscoverXid + uint32_t(i);
        return timedExchange(l, frame(l.mac, kBroadcastMac, 0, 0xffffffff, 68, 67, bootRequest(1, xid, mac, 0)), xid);
    });
    return 0;
}

int runRequests(const std::vector<Link>& links, const std::vector<uint32_t>& serverIPs, int count,
                const std::vector<uint32_t>& clientIPs) {
    Mac mac = workstationMac(0xfffe);
    std::vector<Mac> serverMacs(links.size());
    for (size_t k = 0; k < links.size(); ++k) {
        const Link& l = links[k];
        auto discover = frame(l.mac, kBroadcastMac, 0, 0xffffffff, 68, 67, bootRequest(1, kDiscoverXid - 1, mac, 0));
        if (timedExchange(l, discover, kDiscoverXid - 1, &serverMacs[k]) < 0) {
            std::printf("{\"mode\":\"request\",\"sent\":0,\"answered\":0,\"lost\":%d}\n", count);
            return 3;
        }
    }
    alternate("request", links.size(), count, [&](size_t k, int i) {
        const Link& l = links[k];
        uint32_t xid = kRequestXid + uint32_t(i);
        return timedExchange(l, frame(l.mac, serverMacs[k], clientIPs[k], serverIPs[k], 68, 4011,
                                      bootRequest(3, xid, mac, clientIPs[k])), xid);
    });
    return 0;
}

int runStorm(const Link& l, uint32_t serverIP, int count, int outstanding, uint32_t firstIP) {
    struct Station {
        Clock::time_point discoverAt, requestAt;
        bool started = false, offered = false, acked = false, lost = false;
    };
    constexpr auto kGiveUp = std::chrono::seconds(2);
    std::vector<Station> st(static_cast<size_t>(count));
    std::vector<double> discoverLat, requestLat;
    int next = 0, inFlight = 0, finished = 0, lostDiscover = 0, lostRequest = 0;
    size_t oldest = 0;  // stations before it are all finished
    auto finish = [&] {
        --inFlight;
        ++finished;
    };
    auto handle = [&](const Reply& r) {
        if (r.xid >= kDiscoverXid && r.xid < kDiscoverXid + uint32_t(count)) {
            Station& s = st[r.xid - kDiscoverXid];
            if (s.offered || s.lost) return;
            s.offered = true;
            discoverLat.push_back(ms(r.at - s.discoverAt));
            uint32_t i = r.xid - kDiscoverXid;
            uint32_t ip = htonl(ntohl(firstIP) + i);
            auto f = frame(l.mac, r.serverMac, ip, serverIP, 68, 4011,
                           bootRequest(3, kRequestXid + i, workstationMac(i), ip));
            s.requestAt = Clock::now();
            sendFrame(l, f);
        } else if (r.xid >= kRequestXid && r.xid < kRequestXid + uint32_t(count)) {
            Station& s = st[r.xid - kRequestXid];
            if (s.acked || !s.offered || s.lost) return;
            s.acked = true;
            requestLat.push_back(ms(r.at - s.requestAt));
            finish();
        }
    };
    auto start = Clock::now();
    while (finished < count) {
        while (next < count && inFlight < outstanding) {
            uint32_t xid = kDiscoverXid + uint32_t(next);
            auto f = frame(l.mac, kBroadcastMac, 0, 0xffffffff, 68, 67,
                           bootRequest(1, xid, workstationMac(uint32_t(next)), 0));
            Station& s = st[size_t(next)];
            s.started = true;
            s.discoverAt = Clock::now();
            sendFrame(l, f);
            ++inFlight;
            ++next;
        }
        Reply r;
        bool any = false;
        while (readReply(l, r)) {
            handle(r);
            any = true;
        }
        if (!any) waitReadable(l, 1);
        // Give up on stations that waited too long; stations finish roughly
        // in start order, so look from the oldest unfinished one.
        auto now = Clock::now();
        while (oldest < size_t(next) && (st[oldest].acked || st[oldest].lost)) ++oldest;
        for (size_t i = oldest; i < size_t(next); ++i) {
            Station& s = st[i];
            if (s.acked || s.lost) continue;
            auto since = s.offered ? s.requestAt : s.discoverAt;
            if (now - since < kGiveUp) break;
            s.lost = true;
            ++(s.offered ? lostRequest : lostDiscover);
            finish();
        }
    }
    std::vector<double> all = discoverLat;
    all.insert(all.end(), requestLat.begin(), requestLat.end());
    std::printf("{\"mode\":\"storm\",\"workstations\":%d,\"outstanding\":%d,\"offers\":%zu,\"acks\":%zu,"
                "\"lost\":%d,\"lost_discover\":%d,\"lost_request\":%d,"
                "\"discover_median_ms\":%.3f,\"discover_p99_ms\":%.3f,\"request_median_ms\":%.3f,"
                "\"request_p99_ms\":%.3f,\"max_ms\":%.3f,\"elapsed_ms\":%.0f}\n",
                count, outstanding, discoverLat.size(), requestLat.size(), lostDiscover + lostRequest, lostDiscover,
                lostRequest, percentile(discoverLat, 0.5), percentile(discoverLat, 0.99),
                percentile(requestLat, 0.5), percentile(requestLat, 0.99), percentile(all, 1.0),
                ms(Clock::now() - start));
    return 0;
}

std::vector<std::string> splitList(const char* s) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = s;; ++p) {
        if (*p == ',' || *p == 0) {
            out.push_back(cur);
            cur.clear();
            if (*p == 0) break;
        } else {
            cur.push_back(*p);
        }
    }
    return out;
}

bool parseAddresses(const char* list, std::vector<uint32_t>& out) {
    for (const std::string& a : splitList(list)) {
        in_addr ip{};
        if (inet_pton(AF_INET, a.c_str(), &ip) != 1) return false;
        out.push_back(ip.s_addr);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "uso: %s latency IFACE[,IFACE...] SERVER_IP[,SERVER_IP...] COUNT\n"
                     "     %s request IFACE[,IFACE...] SERVER_IP[,SERVER_IP...] COUNT CLIENT_IP[,CLIENT_IP...]\n"
                     "     %s storm IFACE SERVER_IP COUNT OUTSTANDING FIRST_IP\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    std::vector<Link> links;
    for (const std::string& iface : splitList(argv[2])) links.push_back(openLink(iface.c_str()));
    std::vector<uint32_t> servers;
    if (!parseAddresses(argv[3], servers) || servers.size() != links.size()) return 2;
    int count = std::atoi(argv[4]);
    if (mode == "latency") return runLatency(links, count);
    if (mode == "request" && argc >= 6) {
        std::vector<uint32_t> clients;
        if (!parseAddresses(argv[5], clients) || clients.size() != links.size()) return 2;
        return runRequests(links, servers, count, clients);
    }
    if (mode == "storm" && argc >= 7 && links.size() == 1) {
        in_addr first{};
        if (inet_pton(AF_INET, argv[6], &first) != 1) return 2;
        return runStorm(links[0], servers[0], count, std::atoi(argv[5]), first.s_addr);
    }
    return 2;
}
