/*
 * Parses the address once and tests its bytes, not its text, against fixed ranges and then the
 * server's own addresses; the first match gives the reason returned.
 */
#include "assist/relay_target.hpp"

#include "netboot/ipv4_text.hpp"

namespace velmio {

std::string refusedRelayTarget(std::string_view ip, const std::vector<ServerAddress>& server, bool loopbackAllowed) {
    auto a = parseIPv4(ip);
    if (!a) return "indirizzo IPv4 non valido";
    const uint8_t first = (*a)[0];
    if (first == 127 && !loopbackAllowed) return "destinazione non consentita (loopback)";
    if (first == 0) return "destinazione non consentita (indirizzo non specificato)";
    if (first >= 224 && first <= 239) return "destinazione non consentita (multicast)";
    if (*a == IPv4Bytes{255, 255, 255, 255}) return "destinazione non consentita (broadcast)";
    for (const ServerAddress& s : server) {
        // One that does not parse matches nothing, and the entry's broadcast is still compared.
        auto own = parseIPv4(s.ip);
        if (own && *own == *a) return "destinazione non consentita (indirizzo del server)";
        auto bc = parseIPv4(s.broadcast);
        if (bc && *bc == *a) return "destinazione non consentita (broadcast)";
    }
    return "";
}

}  // namespace velmio
