/*
 * Builds a Wake-on-LAN packet from a MAC address and sends it to a list of broadcast destinations.
 * The destinations travel as "ip:port" text, composed from the scanned interfaces and parsed back
 * into bytes just before each send. A MAC that cannot be used ends the call before the interfaces
 * are scanned. No state is kept between calls.
 */
#include "assist/wol.hpp"

#include "netboot/ipv4_text.hpp"
#include "platform/net.hpp"
#include "store/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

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
        // The last pair has no separator after it, so the colon test stops at the fifth.
        if (hi < 0 || lo < 0 || (i < 5 && s[i * 3 + 2] != ':')) return std::nullopt;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
}

struct Destination {
    IPv4Bytes ip{};
    uint16_t port = 0;
};

// "a.b.c.d:port" -> its address and port.
std::optional<Destination> parseDestination(const std::string& dest) {
    size_t colon = dest.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    auto ip = parseIPv4(std::string_view(dest).substr(0, colon));
    if (!ip) return std::nullopt;
    unsigned port = 0;
    std::string_view p = std::string_view(dest).substr(colon + 1);
    // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
    // check. Leading zeros pass: "00009" gives 9.
    if (p.empty() || p.size() > 5) return std::nullopt;
    for (char c : p) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return Destination{*ip, uint16_t(port)};
}

Error sendOnce(const WOLPacket& packet, const std::string& dest) {
    auto sa = parseDestination(dest);
    if (!sa) return errorf("destinazione non valida: {}", dest);
    return platform::sendUDPOnce(sa->ip, sa->port, packet, dest);
}

}  // namespace

Result<WOLPacket> buildWOLPacket(const std::string& mac) {
    std::string norm = NormalizeMAC(mac);
    if (norm.empty()) return errorf("indirizzo MAC non valido: {}", mac);
    auto hw = parseHardwareAddr(norm);
    if (!hw) return errorf("formato MAC non valido: {}", mac);
    WOLPacket p{};
    std::fill_n(p.begin(), 6, uint8_t(0xFF));
    // Copy i starts at 6 + i * 6, so the last one fills bytes 96 to 101, exactly the end of the
    // packet.
    for (size_t i = 0; i < 16; ++i) std::copy(hw->begin(), hw->end(), p.begin() + 6 + i * 6);
    return p;
}

std::vector<std::string> wolDestinations(const std::vector<ScannedInterface>& ifaces) {
    const std::string port = fmt::format(":{}", kWOLPort);
    std::vector<std::string> out{"255.255.255.255" + port};
    for (const auto& iface : ifaces) {
        if (!iface.up || iface.loopback) continue;
        for (const auto& a : iface.addrs) {
            auto ip = ipv4FromBytes(a.ip);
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
        // A failed destination doesn't stop the loop, so one unreachable subnet leaves the others
        // still tried.
        if (Error e = sendOnce(packet, d))
            last = e;
        else
            sent = true;
    }
    if (sent) return {};
    // With nothing sent, an empty last error means the list itself was empty.
    if (!last) return Error::make("nessuna destinazione per Wake-on-LAN");
    return last;
}

Error SendWakeOnLAN(const std::string& mac) {
    auto packet = buildWOLPacket(mac);
    if (!packet) return packet.error();
    return sendWOLPacket(*packet, wolDestinations(platform::scanInterfaces()));
}

}  // namespace velmio
