// Preparing one TFTP request: the adapter that faces the client, the file,
// the negotiated options and the transfer socket. Every packet of a
// transfer, refusals included, goes from a socket of its own (the server's
// transfer identifier) to the client's address and port.
#include "netboot/adapters.hpp"
#include "netboot/tftp_packet.hpp"
#include "netboot/tftp_path.hpp"
#include "netboot/tftp_transfer.hpp"
#include "platform/runtime.hpp"
#include "platform/udp_own_port.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"


#include <fmt/format.h>

namespace velmio {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

bool isLoggedName(const std::string& name) {
    return name == "lpxelinux.0" || name == "bootx64.efi" || name == "bootia32.efi" || name == "boot/vmlinuz" ||
           name == "boot/initrd.img";
}

// Names PXELINUX and GRUB probe before they fall back to a default menu:
// their misses are expected and kept out of the event log.
bool isProbeName(const std::string& name) {
    return (name.starts_with("pxelinux.cfg/") && name != "pxelinux.cfg/default") || name.starts_with("grub/mac-");
}

// A transfer socket on the adapter, else on the wildcard, on a port no
// other socket shares. Its completions run straight on the io_context:
// the transfer orders them itself (a strand would add a hop to another
// thread per reply).
std::optional<udp::socket> openTransferSocket(const std::string& localIP, int ifIndex) {
    const asio::any_io_executor ex = platform::leastLoadedIoContext().get_executor();
    Result<udp::socket> sock = platform::openUDPOwnPort(ex, localIP, ifIndex);
    if (!sock) sock = platform::openUDPOwnPort(ex, "0.0.0.0", 0);
    if (!sock) return std::nullopt;
    return std::move(*sock);
}

void sendTFTPErrorDirect(const std::string& localIP, int ifIndex, const udp::endpoint& to, uint16_t code,
                         std::string_view msg) {
    if (auto s = openTransferSocket(localIP, ifIndex)) {
        boost::system::error_code ec;
        s->send_to(asio::buffer(buildTFTPError(code, msg)), to, 0, ec);
    }
}

}  // namespace

std::optional<TFTPPrepared> prepareTFTPRequest(const TFTPRequestEnv& env, const std::string& packet,
                                               const udp::endpoint& client) {
    const uint16_t op = tftpOpcode(packet);
    if (op == kTFTPWrite) {
        sendTFTPErrorDirect("0.0.0.0", 0, client, 2, "Server TFTP in sola lettura");
        return std::nullopt;
    }
    if (op != kTFTPRead) return std::nullopt;
    const std::string clientIP = client.address().to_string();

    const ServerSettings settings = env.store->GetSettings();
    std::string localIP = "0.0.0.0";
    int ifIndex = 0;
    // A loopback client is reachable only through the loopback device;
    // pinning its replies to a network adapter would misroute them.
    if (!client.address().is_loopback()) {
        const auto adapters = ResolveTargetAdaptersMulti(clientIP, settings.BindIP, {});
        if (!adapters.empty()) {
            localIP = adapters.front().IP;
            ifIndex = int(adapters.front().IfIndex);
        }
    }

    const TFTPRequest req = parseRRQ(std::string_view(packet).substr(2));
    const std::string name = sanitizeTFTPPath(req.filename);
    if (name.empty()) {
        sendTFTPErrorDirect(localIP, ifIndex, client, 1, "Percorso file non valido");
        return std::nullopt;
    }
    Result<TFTPSource> src = openVirtualOrDiskFile(env, name, clientIP);
    if (!src) {
        if (!isProbeName(unicodeLower(name)))
            env.store->AddEvent("warn", fmt::format("TFTP file non trovato da {}: {}", clientIP, name));
        sendTFTPErrorDirect(localIP, ifIndex, client, 1, "File non trovato");
        return std::nullopt;
    }
    if (isLoggedName(name)) env.store->AddEvent("info", fmt::format("TFTP invio {} a {}", name, clientIP));

    std::optional<udp::socket> sock = openTransferSocket(localIP, ifIndex);
    if (!sock) return std::nullopt;
    const TFTPNegotiation n = negotiateOptions(req.options, src->size);
    TFTPSessionParams params{n.blockSize, n.windowSize, src->size, n.acked.empty() ? std::string() : buildOACK(n.acked)};
    return TFTPPrepared{std::move(*sock), client, std::move(*src), std::move(params)};
}

}  // namespace velmio
