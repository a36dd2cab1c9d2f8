// A datagram on the TFTP port, through everything the server does with it
// before touching a file: opcode, request parsing, name cleaning, virtual
// menu matching and option negotiation; then the same bytes, cut into
// replies, through the transfer state machine it negotiated.
#include "netboot/menus.hpp"
#include "netboot/tftp_packet.hpp"
#include "netboot/tftp_path.hpp"
#include "netboot/tftp_session.hpp"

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
    TFTPSession session({n.blockSize, n.windowSize, size * 37, n.acked.empty() ? std::string() : buildOACK(n.acked)});
    TFTPSession::TimePoint now{};
    auto check = [&](const TFTPSession::Output& o) {
        if (o.blocks && (o.firstBlock < 1 || o.firstBlock + o.blocks - 1 > session.totalBlocks() ||
                         o.blocks > unsigned(n.windowSize)))
            std::abort();
    };
    check(session.start(now));
    for (size_t i = 0; i + 4 <= size && !session.ended(); i += 4) {
        now += std::chrono::milliseconds(data[i] * 20);
        check(data[i] & 1 ? session.onTimer(now) : session.onPacket(pkt.substr(i, 4), now));
    }
    return 0;
}
