// A datagram on the TFTP port, through everything the server does with it
// before touching a file: opcode, request parsing, name cleaning, virtual
// menu matching and option negotiation.
#include "netboot/menus.hpp"
#include "netboot/tftp_packet.hpp"
#include "netboot/tftp_path.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace velmio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view pkt(reinterpret_cast<const char*>(data), size);
    (void)tftpOpcode(pkt);
    if (pkt.size() < 2) return 0;
    TFTPRequest req = parseRRQ(pkt.substr(2));
    for (const auto& [name, value] : req.options)
        if (name.empty()) std::abort();
    std::string clean = sanitizeTFTPPath(req.filename);
    if (!clean.empty() && (clean.front() == '/' || clean.starts_with("..") || clean.find("/../") != std::string::npos ||
                           clean.ends_with("/..") || clean.find('\\') != std::string::npos))
        std::abort();
    (void)ExtractMACFromVirtualBootPath(clean);
    TFTPNegotiation n = negotiateOptions(req.options, size);
    if (n.blockSize < 8 || n.blockSize > 16384 || n.windowSize < 1 || n.windowSize > 16) std::abort();
    (void)buildOACK(n.acked);
    return 0;
}
