/*
 * Reads a network-boot request from raw bytes and builds the matching ProxyDHCP reply.
 * parsePXERequest checks the fixed header before it walks the options, and the other functions
 * take their decisions from the PXERequest or option map it yields. The reply builder goes back to
 * the original datagram for the header fields it must echo. Nothing here keeps state between
 * calls.
 */
#include "netboot/dhcp_packet.hpp"

#include "netboot/ipv4_text.hpp"

#include <algorithm>
#include <cstring>


namespace velmio {

namespace {

constexpr uint8_t kMagicCookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr uint8_t kOptPad = 0;
constexpr uint8_t kOptEnd = 255;
constexpr uint8_t kOptMessageType = 53;
constexpr uint8_t kOptServerID = 54;
constexpr uint8_t kOptVendorClass = 60;
constexpr uint8_t kOptTFTPServer = 66;
constexpr uint8_t kOptBootFile = 67;
constexpr uint8_t kOptVendorSpecific = 43;
constexpr uint8_t kOptClientArch = 93;
constexpr uint8_t kOptClientID = 97;
constexpr std::string_view kPXEClient = "PXEClient";

// Does no bounds check: the caller guarantees four bytes from off.
IPv4Bytes readIPv4(std::span<const uint8_t> d, size_t off) {
    return {d[off], d[off + 1], d[off + 2], d[off + 3]};
}

// The length field is one byte, so a longer value is cut to 255 bytes to keep length and data in
// step.
void appendOption(std::vector<uint8_t>& out, uint8_t code, std::span<const uint8_t> value) {
    size_t n = std::min<size_t>(value.size(), 255);
    out.push_back(code);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), value.begin(), value.begin() + n);
}

// Lower-case hexadecimal digits without a formatting call: these run for
// every request.
void appendHex(std::string& out, uint32_t v, int digits) {
    constexpr char kDigits[] = "0123456789abcdef";
    // Starts at the highest digit: 0x1a with two digits shifts by 4 for '1', then by 0 for 'a'.
    // Leading zeros are kept.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xf]);
}

std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// For the bytes 53, 1, 3, 0, 255 the result is one entry, 53 -> {3}. Options read before a
// truncated one are kept.
DHCPOptions parseDHCPOptions(std::span<const uint8_t> options) {
    DHCPOptions out;
    size_t i = 0;
    while (i < options.size()) {
        uint8_t code = options[i++];
        if (code == kOptEnd) break;
        if (code == kOptPad) continue;
        if (i >= options.size()) break;
        size_t len = options[i++];
        // Compares with the bytes left, which cannot wrap because i is at most the size here.
        if (len > options.size() - i) break;
        out[code].assign(options.begin() + i, options.begin() + i + len);
        i += len;
    }
    return out;
}

// Option 93 holding 00 07 gives 7, and so does a vendor class with "Arch:00007". An option 93
// shorter than two bytes falls through to the text, and 0 also stands for an unknown architecture.
int detectClientArch(const DHCPOptions& options) {
    if (auto it = options.find(kOptClientArch); it != options.end() && it->second.size() >= 2) {
        return (int(it->second[0]) << 8) | int(it->second[1]);
    }
    auto vc = options.find(kOptVendorClass);
    if (vc == options.end()) return 0;
    std::string_view text(reinterpret_cast<const char*>(vc->second.data()), vc->second.size());
    size_t pos = text.find("Arch:");
    if (pos == std::string_view::npos) return 0;
    std::string_view digits = text.substr(pos + 5);
    if (digits.size() < 5) return 0;
    int arch = 0;
    for (char c : digits.substr(0, 5)) {
        if (c < '0' || c > '9') return 0;
        arch = arch * 10 + (c - '0');
    }
    return arch;
}

// Every value but 0 and 6 gets the 64-bit UEFI loader, including numbers not known here.
PXEArchChoice archChoiceFor(int arch) {
    if (arch == 0) return {"Legacy BIOS", "lpxelinux.0"};
    if (arch == 6) return {"UEFI 32-bit", "bootia32.efi"};
    return {"UEFI 64-bit", "bootx64.efi"};
}

std::optional<PXERequest> parsePXERequest(std::span<const uint8_t> d) {
    // This check comes first because it makes all the fixed offsets below valid.
    if (d.size() < kDHCPMinRequestSize) return std::nullopt;
    if (d[0] != 1) return std::nullopt;
    uint8_t hlen = d[2];
    // chaddr has 16 bytes, so a larger hlen would make the MAC loop run into the next header
    // field.
    if (hlen < 1 || hlen > 16) return std::nullopt;
    if (std::memcmp(d.data() + 236, kMagicCookie, 4) != 0) return std::nullopt;

    PXERequest r;
    r.options = parseDHCPOptions(d.subspan(240));
    auto mt = r.options.find(kOptMessageType);
    // An option may be present with length 0, so emptiness is tested before its first byte is
    // read.
    if (mt == r.options.end() || mt->second.empty()) return std::nullopt;
    auto vc = r.options.find(kOptVendorClass);
    if (vc == r.options.end() || vc->second.size() < kPXEClient.size() ||
        std::memcmp(vc->second.data(), kPXEClient.data(), kPXEClient.size()) != 0) {
        return std::nullopt;
    }
    r.messageType = mt->second[0];
    r.htype = d[1];
    r.hlen = hlen;
    // Multi-byte header fields arrive high byte first and are assembled by shifts, whatever the
    // host's byte order.
    r.xid = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | uint32_t(d[7]);
    r.flags = static_cast<uint16_t>((uint16_t(d[10]) << 8) | d[11]);
    r.ciaddr = readIPv4(d, 12);
    r.giaddr = readIPv4(d, 24);
    r.mac.reserve(hlen * 3);
    for (size_t i = 0; i < hlen; ++i) {
        if (i) r.mac.push_back(':');
        appendHex(r.mac, d[28 + i], 2);
    }
    return r;
}

std::string dhcpDuplicateKey(const PXERequest& req, uint16_t port) {
    std::string key;
    // Beyond the MAC the key needs at most 19 characters: three dashes, eight xid digits, up to
    // three for the type and five for the port.
    key.reserve(req.mac.size() + 20);
    key += req.mac;
    key.push_back('-');
    appendHex(key, req.xid, 8);
    key.push_back('-');
    key += std::to_string(int(req.messageType));
    key.push_back('-');
    key += std::to_string(int(port));
    return key;
}

std::optional<uint8_t> proxyReplyType(const PXERequest& req, bool onPXEPort, const IPv4Bytes& serverIP) {
    uint8_t t = req.messageType;
    if (t == kDHCPDiscover) return kDHCPOffer;
    if (t != kDHCPRequest && t != kDHCPInform) return std::nullopt;
    if (onPXEPort) return kDHCPAck;
    // On 67 the site's DHCP server hears the same REQUEST: answer only the
    // one addressed to this server.
    auto sid = req.options.find(kOptServerID);
    // The length is checked before the comparison, which would otherwise read past serverIP for a
    // longer option.
    if (sid == req.options.end() || sid->second.size() != 4) return std::nullopt;
    if (!std::equal(sid->second.begin(), sid->second.end(), serverIP.begin())) return std::nullopt;
    return kDHCPAck;
}

std::vector<uint8_t> buildProxyDHCPReply(std::span<const uint8_t> request, uint8_t replyType,
                                         const IPv4Bytes& serverIP, std::string_view bootFile,
                                         std::span<const uint8_t> clientID) {
    // Starting from zeros leaves hops, yiaddr and the unused ends of the text fields at 0.
    std::vector<uint8_t> out(240, 0);
    if (request.size() >= 240) {
        out[1] = request[1];                                            // htype
        out[2] = request[2];                                            // hlen
        std::copy_n(request.begin() + 4, 4, out.begin() + 4);           // xid
        std::copy_n(request.begin() + 8, 4, out.begin() + 8);           // secs, flags
        std::copy_n(request.begin() + 12, 4, out.begin() + 12);         // ciaddr
        std::copy_n(request.begin() + 24, 4, out.begin() + 24);         // giaddr
        std::copy_n(request.begin() + 28, 16, out.begin() + 28);        // chaddr
    }
    out[0] = 2;
    std::copy(serverIP.begin(), serverIP.end(), out.begin() + 20);  // siaddr
    std::string server = ipv4Text(serverIP);
    // sname has 64 bytes and file 128; copying at most 63 and 127 leaves a closing zero in each.
    std::copy_n(server.begin(), std::min<size_t>(server.size(), 63), out.begin() + 44);
    std::copy_n(bootFile.begin(), std::min<size_t>(bootFile.size(), 127), out.begin() + 108);
    std::copy(std::begin(kMagicCookie), std::end(kMagicCookie), out.begin() + 236);

    const uint8_t type[1] = {replyType};
    appendOption(out, kOptMessageType, type);
    appendOption(out, kOptServerID, serverIP);
    appendOption(out, kOptVendorClass, bytesOf(kPXEClient));
    appendOption(out, kOptTFTPServer, bytesOf(server));
    // The option can carry up to 255 bytes of the name, more than the header field holds.
    appendOption(out, kOptBootFile, bytesOf(bootFile));
    if (!clientID.empty()) appendOption(out, kOptClientID, clientID);
    // PXE discovery control 8: boot the named file, no boot-server menu.
    const uint8_t pxeVendor[4] = {0x06, 0x01, 0x08, 0xFF};
    appendOption(out, kOptVendorSpecific, pxeVendor);
    out.push_back(kOptEnd);
    // The padding follows the end option, so a reader of the options does not take it for more of
    // them.
    if (out.size() < kDHCPMinReplySize) out.resize(kDHCPMinReplySize, 0);
    return out;
}

std::string ipv4Text(const IPv4Bytes& ip) { return dottedIPv4(ip); }

std::optional<IPv4Bytes> ipv4FromText(std::string_view s) {
    // Dotted decimal only: the mapped IPv6 forms parseIPv4 also takes are
    // no address of a DHCP field.
    if (s.find(':') != std::string_view::npos) return std::nullopt;
    return parseIPv4(s);
}

}  // namespace velmio
