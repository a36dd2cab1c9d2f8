#include "assist/wol.hpp"

#include "netboot/ipv4_text.hpp"
#include "store/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace velmio {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "AA:BB:CC:DD:EE:FF" -> its bytes; nothing for any other text.
std::optional<std::array<uint8_t, 6>> parseHardwareAddr(const std::string& s) {
    if (s.size() != 17) return std::nullopt;
    std::array<uint8_t, 6> out{};
    for (size_t i = 0; i < 6; ++i) {
        int hi = hexDigit(s[i * 3]), lo = hexDigit(s[i * 3 + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && s[i * 3 + 2] != ':')) return std::nullopt;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

std::optional<IPv4Bytes> ipv4Of(const std::vector<uint8_t>& b) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (b.size() == 4) return IPv4Bytes{b[0], b[1], b[2], b[3]};
    if (b.size() == 16 && std::memcmp(b.data(), mapped, 12) == 0) return IPv4Bytes{b[12], b[13], b[14], b[15]};
    return std::nullopt;
}

// "a.b.c.d:port" -> a socket address.
std::optional<sockaddr_in> parseDestination(const std::string& dest) {
    size_t colon = dest.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    auto ip = parseIPv4(std::string_view(dest).substr(0, colon));
    if (!ip) return std::nullopt;
    unsigned port = 0;
    std::string_view p = std::string_view(dest).substr(colon + 1);
    if (p.empty() || p.size() > 5) return std::nullopt;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    std::memcpy(&sa.sin_addr, ip->data(), 4);
    return sa;
}

Error sendOnce(const WOLPacket& packet, const std::string& dest) {
    auto sa = parseDestination(dest);
    if (!sa) return errorf("destinazione non valida: {}", dest);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return sysError("socket", errno);
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return sysError("setsockopt", errno);
    // A full send buffer must not hold the request thread for long.
    timeval tv{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0)
        return sysError("dial udp4", dest, errno);
    ssize_t n = ::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n < 0) return sysError("write udp4", dest, errno);
    if (size_t(n) != packet.size()) return errorf("write udp4 {}: scrittura incompleta", dest);
    return {};
}

}  // namespace

Result<WOLPacket> buildWOLPacket(const std::string& mac) {
    std::string norm = NormalizeMAC(mac);
    if (norm.empty()) return errorf("indirizzo MAC non valido: {}", mac);
    auto hw = parseHardwareAddr(norm);
    if (!hw) return errorf("formato MAC non valido: {}", mac);
    WOLPacket p{};
    std::fill_n(p.begin(), 6, uint8_t(0xFF));
    for (size_t i = 0; i < 16; ++i) std::copy(hw->begin(), hw->end(), p.begin() + 6 + i * 6);
    return p;
}

std::vector<std::string> wolDestinations(const std::vector<ScannedInterface>& ifaces) {
    const std::string port = fmt::format(":{}", kWOLPort);
    std::vector<std::string> out{"255.255.255.255" + port};
    for (const auto& iface : ifaces) {
        if (!iface.up || iface.loopback) continue;
        for (const auto& a : iface.addrs) {
            auto ip = ipv4Of(a.ip);
            if (!ip || a.mask.size() != 4) continue;
            IPv4Bytes b{};
            for (int i = 0; i < 4; ++i) b[i] = uint8_t((*ip)[i] | uint8_t(~a.mask[i]));
            out.push_back(dottedIPv4(b) + port);
        }
    }
    return out;
}

Error sendWOLPacket(const WOLPacket& packet, const std::vector<std::string>& destinations) {
    Error last;
    bool sent = false;
    for (const auto& d : destinations) {
        if (Error e = sendOnce(packet, d))
            last = e;
        else
            sent = true;
    }
    if (sent) return {};
    if (!last) return Error::make("nessuna destinazione per Wake-on-LAN");
    return last;
}

Error SendWakeOnLAN(const std::string& mac) {
    auto packet = buildWOLPacket(mac);
    if (!packet) return packet.error();
    return sendWOLPacket(*packet, wolDestinations(scanInterfaces()));
}

}  // namespace velmio
