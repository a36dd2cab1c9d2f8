#pragma once
// The pure side of the ProxyDHCP server: reading a BOOTP/DHCP request,
// recognising PXE firmware and its architecture, and building the reply.
// No sockets, no store: everything here is safe on any input.
#include "netboot/adapters.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmio {

inline constexpr size_t kDHCPMinRequestSize = 240;  // fixed header + cookie
inline constexpr size_t kDHCPMinReplySize = 300;
inline constexpr uint8_t kDHCPDiscover = 1;
inline constexpr uint8_t kDHCPOffer = 2;
inline constexpr uint8_t kDHCPRequest = 3;
inline constexpr uint8_t kDHCPAck = 5;
inline constexpr uint8_t kDHCPInform = 8;

using DHCPOptions = std::map<uint8_t, std::vector<uint8_t>>;

// Walks the option area (the bytes from offset 240 on). Pads are skipped,
// 255 ends the walk, and so does an option whose value would run past the
// end. A repeated code keeps the later value.
DHCPOptions parseDHCPOptions(std::span<const uint8_t> options);

// The client system architecture: option 93's first two bytes, else the
// five digits after "Arch:" in the vendor class, else 0.
int detectClientArch(const DHCPOptions& options);

struct PXEArchChoice {
    std::string label;     // "Legacy BIOS", "UEFI 32-bit", "UEFI 64-bit"
    std::string bootFile;  // "lpxelinux.0", "bootia32.efi", "bootx64.efi"
};
PXEArchChoice archChoiceFor(int arch);

// The fields of a request this server looks at, once it is known to come
// from PXE firmware.
struct PXERequest {
    uint8_t htype = 0;
    uint8_t hlen = 0;
    uint32_t xid = 0;
    uint16_t flags = 0;
    IPv4Bytes ciaddr{};
    IPv4Bytes giaddr{};
    uint8_t messageType = 0;
    std::string mac;  // first hlen bytes of chaddr, lower-case "aa:bb:..."
    DHCPOptions options;

    bool broadcastFlag() const { return (flags & 0x8000) != 0; }
};

// Accepts a BOOTREQUEST with a sane hlen, the magic cookie, a message type
// and a vendor class beginning with "PXEClient"; anything else is nullopt.
std::optional<PXERequest> parsePXERequest(std::span<const uint8_t> datagram);

// "mac-xid-type-port": a retransmission or a second copy of one request
// has the same key.
std::string dhcpDuplicateKey(const PXERequest& req, uint16_t port);

// The reply type for a request received on the PXE port (4011) or the
// DHCP port (67) and answered with the given server address, or nullopt
// when this server must stay silent (a REQUEST on 67 meant for another
// server, an unknown type).
std::optional<uint8_t> proxyReplyType(const PXERequest& req, bool onPXEPort, const IPv4Bytes& serverIP);

// The ProxyDHCP reply to `request` (a datagram of at least 240 bytes):
// header fields copied, siaddr/sname the server, file the boot file, and
// options 53, 54, 60, 66, 67, 97 (when clientID is not empty), 43, 255,
// padded to at least 300 bytes.
std::vector<uint8_t> buildProxyDHCPReply(std::span<const uint8_t> request, uint8_t replyType,
                                         const IPv4Bytes& serverIP, std::string_view bootFile,
                                         std::span<const uint8_t> clientID);

std::string ipv4Text(const IPv4Bytes& ip);
// Strict dotted IPv4 text to bytes.
std::optional<IPv4Bytes> ipv4FromText(std::string_view s);

}  // namespace velmio
