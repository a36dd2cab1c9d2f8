// Serving one TFTP read request: every packet of a transfer goes from its
// own socket (the server's transfer identifier) to the client's address and
// port; replies are read with a deadline so a vanished client is dropped
// after a bounded number of retries.
#include "netboot/tftp_transfer.hpp"

#include "netboot/adapters.hpp"
#include "netboot/tftp_packet.hpp"
#include "netboot/tftp_path.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <thread>
#include <vector>

namespace velmio {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr auto kOACKWait = std::chrono::seconds(2);
constexpr int kOACKSendings = 5;
constexpr auto kACKWait = std::chrono::seconds(3);
constexpr int kWindowSendings = 6;
constexpr size_t kACKBuffer = 512;

// Transfer sockets are used with blocking-style calls from their own
// threads only; they need an io_context as owner but never run it.
asio::io_context& socketOwner() {
    static asio::io_context ctx;
    return ctx;
}

bool isLoggedName(const std::string& name) {
    return name == "lpxelinux.0" || name == "bootx64.efi" || name == "bootia32.efi" || name == "boot/vmlinuz" ||
           name == "boot/initrd.img";
}

// Names PXELINUX and GRUB probe before they fall back to a default menu:
// their misses are expected and kept out of the event log.
bool isProbeName(const std::string& name) {
    return (name.starts_with("pxelinux.cfg/") && name != "pxelinux.cfg/default") || name.starts_with("grub/mac-");
}

// A transfer socket: from listenUDPBound on the adapter, else on the
// wildcard. It stays blocking; waits for replies use the receive timeout,
// one system call per reply.
struct TransferSocket {
    udp::socket sock{socketOwner()};
    Clock::duration rcvTimeout{};

    int fd() { return sock.native_handle(); }
    void setTimeout(Clock::duration d) {
        if (d == rcvTimeout) return;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
        timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no timeout"
        ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        rcvTimeout = d;
    }
};

std::unique_ptr<TransferSocket> openTransferSocket(const std::string& localIP, int ifIndex) {
    Result<UniqueFd> fd = listenUDPBound(localIP, 0, ifIndex);
    if (!fd) fd = listenUDPBound("0.0.0.0", 0, 0);
    if (!fd) return nullptr;
    try {
        auto s = std::make_unique<TransferSocket>();
        s->sock.assign(udp::v4(), fd->release());
        return s;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void sendTFTPErrorConn(TransferSocket& s, const udp::endpoint& to, uint16_t code, std::string_view msg) {
    boost::system::error_code ec;
    s.sock.send_to(asio::buffer(buildTFTPError(code, msg)), to, 0, ec);
}

void sendTFTPErrorDirect(const std::string& localIP, int ifIndex, const udp::endpoint& to, uint16_t code,
                         std::string_view msg) {
    if (auto s = openTransferSocket(localIP, ifIndex)) sendTFTPErrorConn(*s, to, code, msg);
}

struct Reply {
    uint16_t opcode = 0;
    uint16_t number = 0;
};

// Transfers under way in the process. While there are few, a reply is
// first awaited by polling the socket for a short while: on a fast network
// a client answers within tens of microseconds, sooner than an idle core
// wakes a sleeping thread, and lock-step transfers are bound by exactly
// that latency. With many transfers the cores are better left to them.
std::atomic<int> activeTransfers{0};
constexpr auto kACKSpin = std::chrono::microseconds(100);

bool spinAllowed() {
    static const int limit = std::max(1, int(std::thread::hardware_concurrency() / 4));
    return activeTransfers.load(std::memory_order_relaxed) <= limit;
}

struct ActiveTransfer {
    ActiveTransfer() { activeTransfers.fetch_add(1, std::memory_order_relaxed); }
    ~ActiveTransfer() { activeTransfers.fetch_sub(1, std::memory_order_relaxed); }
    ActiveTransfer(const ActiveTransfer&) = delete;
    ActiveTransfer& operator=(const ActiveTransfer&) = delete;
};

// The next datagram of at least four bytes from the client's IP (any
// source port), or nothing on deadline or receive failure.
std::optional<Reply> waitForACK(TransferSocket& s, const udp::endpoint& client, Clock::duration timeout) {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    const in_addr_t want = htonl(client.address().to_v4().to_uint());
    std::array<unsigned char, kACKBuffer> buf;
    const bool spin = spinAllowed();
    Clock::duration left = timeout;
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n;
        if (spin && Clock::now() - start < kACKSpin) {
            n = ::recvfrom(s.fd(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                ::sched_yield();  // the client may be waiting for this very core
                continue;
            }
        } else {
            s.setTimeout(left);
            n = ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0 && errno == EINTR) n = 0;
        }
        if (n < 0) return std::nullopt;  // deadline (EAGAIN) or a failed socket
        if (n >= 4 && from.sin_family == AF_INET && from.sin_addr.s_addr == want)
            return Reply{uint16_t((buf[0] << 8) | buf[1]), uint16_t((buf[2] << 8) | buf[3])};
        left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::nullopt;
    }
}

// Sends the OACK until the client acknowledges block 0. False when the
// client refused (ERROR) or never answered.
bool negotiate(TransferSocket& s, const udp::endpoint& client, const std::string& oack) {
    for (int i = 0; i < kOACKSendings; ++i) {
        boost::system::error_code ec;
        s.sock.send_to(asio::buffer(oack), client, 0, ec);
        auto r = waitForACK(s, client, kOACKWait);
        if (!r) continue;
        if (r->opcode == kTFTPError) return false;
        if (r->opcode == kTFTPAck && r->number == 0) return true;
    }
    return false;
}

// Sends the datagrams of a window with as few system calls as possible. A
// full send buffer (should the socket be non-blocking) is waited out here
// rather than dropping blocks that would cost a retransmission timeout.
void sendBatch(int fd, mmsghdr* msgs, unsigned n) {
    unsigned done = 0;
    while (done < n) {
        int r = ::sendmmsg(fd, msgs + done, n - done, 0);
        if (r > 0) {
            done += unsigned(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) return;  // the window is resent after the ACK wait
        } else {
            ++done;  // this datagram could not go; the client will ask again
        }
    }
}

// Sends blocks 1..total in windows of up to `window` blocks, reading each
// window from the file at its offset in one call.
void sendFile(TransferSocket& s, const udp::endpoint& client, const TFTPSource& src, size_t blockSize, int window) {
    const uint64_t total = (src.size + blockSize) / blockSize;
    std::vector<char> data(blockSize * size_t(window));
    std::vector<std::array<unsigned char, 4>> headers(static_cast<size_t>(window));
    // One message per block of the window, sent with one system call.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(client.port());
    to.sin_addr.s_addr = htonl(client.address().to_v4().to_uint());
    std::vector<iovec> iov(2 * size_t(window));
    std::vector<mmsghdr> msgs(static_cast<size_t>(window));
    for (size_t i = 0; i < msgs.size(); ++i) {
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof(to);
        msgs[i].msg_hdr.msg_iov = &iov[2 * i];
        msgs[i].msg_hdr.msg_iovlen = 2;
    }
    uint64_t start = 1;
    int sendings = 0;
    while (start <= total) {
        const uint64_t end = std::min<uint64_t>(start + uint64_t(window) - 1, total);
        const uint64_t off = (start - 1) * blockSize;
        // Never read past the size announced at open, so the last block is
        // always the short one the client waits for.
        const size_t want = size_t(std::min<uint64_t>((end - start + 1) * blockSize, src.size - std::min(off, src.size)));
        Result<size_t> got = src.readAt(off, data.data(), want);
        if (!got) {
            sendTFTPErrorConn(s, client, 0, "Errore lettura disco");
            return;
        }
        const unsigned count = unsigned(end - start + 1);
        for (unsigned i = 0; i < count; ++i) {
            const size_t from = size_t(i) * blockSize;
            const size_t len = from >= *got ? 0 : std::min(blockSize, *got - from);
            putDataHeader(headers[i].data(), start + i);
            iov[2 * i] = {headers[i].data(), 4};
            iov[2 * i + 1] = {data.data() + from, len};
        }
        sendBatch(s.fd(), msgs.data(), count);
        ++sendings;
        auto r = waitForACK(s, client, kACKWait);
        if (r && r->opcode == kTFTPError) return;
        bool moved = false;
        if (r && r->opcode == kTFTPAck) {
            for (uint64_t k = end; k >= start; --k) {
                if (uint16_t(k & 0xffff) == r->number) {
                    start = k + 1;
                    moved = true;
                    break;
                }
            }
        }
        if (moved) {
            sendings = 0;
        } else if (sendings >= kWindowSendings) {
            return;
        }
    }
}

}  // namespace

void handleTFTPPacket(const TFTPRequestEnv& env, const std::string& packet, const std::string& clientIP,
                      uint16_t clientPort) {
    boost::system::error_code ec;
    const auto clientAddr = asio::ip::make_address_v4(clientIP, ec);
    if (ec) return;
    const udp::endpoint client(clientAddr, clientPort);

    const uint16_t op = tftpOpcode(packet);
    if (op == kTFTPWrite) {
        sendTFTPErrorDirect("0.0.0.0", 0, client, 2, "Server TFTP in sola lettura");
        return;
    }
    if (op != kTFTPRead) return;

    const ServerSettings settings = env.store->GetSettings();
    std::string localIP = "0.0.0.0";
    int ifIndex = 0;
    // A loopback client is reachable only through the loopback device;
    // pinning its replies to a network adapter would misroute them.
    if (!clientAddr.is_loopback()) {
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
        return;
    }
    Result<TFTPSource> src = openVirtualOrDiskFile(env, name, clientIP);
    if (!src) {
        if (!isProbeName(unicodeLower(name)))
            env.store->AddEvent("warn", fmt::format("TFTP file non trovato da {}: {}", clientIP, name));
        sendTFTPErrorDirect(localIP, ifIndex, client, 1, "File non trovato");
        return;
    }
    if (isLoggedName(name)) env.store->AddEvent("info", fmt::format("TFTP invio {} a {}", name, clientIP));

    std::unique_ptr<TransferSocket> sock = openTransferSocket(localIP, ifIndex);
    if (!sock) return;

    const ActiveTransfer active;
    const TFTPNegotiation n = negotiateOptions(req.options, src->size);
    if (!n.acked.empty() && !negotiate(*sock, client, buildOACK(n.acked))) return;
    sendFile(*sock, client, *src, n.blockSize, n.windowSize);
}

}  // namespace velmio
