// The pure request path of the ProxyDHCP server: option walk, request
// acceptance, architecture choice, reply type and reply building.
#include "netboot/dhcp_packet.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmio;
    std::span<const uint8_t> in(data, size);
    DHCPOptions raw = parseDHCPOptions(in);
    detectClientArch(raw);

    auto req = parsePXERequest(in);
    if (!req) return 0;
    dhcpDuplicateKey(*req, 67);
    PXEArchChoice arch = archChoiceFor(detectClientArch(req->options));
    const IPv4Bytes server{10, 0, 1, 1};
    std::span<const uint8_t> clientID;
    if (auto it = req->options.find(97); it != req->options.end()) clientID = it->second;
    for (bool pxePort : {false, true}) {
        auto type = proxyReplyType(*req, pxePort, server);
        if (!type) continue;
        auto reply = buildProxyDHCPReply(in, *type, server, arch.bootFile, clientID);
        // The reply must itself be a well-formed ProxyDHCP answer.
        if (reply.size() < 300 || reply[0] != 2) std::abort();
        auto opts = parseDHCPOptions(std::span<const uint8_t>(reply).subspan(240));
        if (opts[53].size() != 1 || opts[53][0] != *type || opts[43].size() != 4) std::abort();
    }
    return 0;
}
