#include "netboot/proxydhcp_server.hpp"

#include "netboot/adapters.hpp"
#include "netboot/boot_recorder.hpp"
#include "netboot/dhcp_packet.hpp"
#include "osimage/extract.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace velmio {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReceiveBuffer = 1500;
constexpr auto kDuplicateWindow = std::chrono::milliseconds(180);
// Datagrams read per readiness notification before yielding the thread.
constexpr int kDrainBatch = 64;
constexpr IPv4Bytes kZeroIP{0, 0, 0, 0};
constexpr IPv4Bytes kBroadcastIP{255, 255, 255, 255};

bool usableIP(const IPv4Bytes& ip) { return ip != kZeroIP && ip != kBroadcastIP; }

IPv4Bytes bytesOfAddr(const in_addr& a) {
    IPv4Bytes b;
    std::memcpy(b.data(), &a.s_addr, 4);
    return b;
}

std::string upperMAC(std::string mac) {
    for (char& c : mac) {
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    }
    return mac;
}

bool isAutoBind(std::string_view s) {
    std::string t(trimSpace(s));
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t.empty() || t == "auto";
}

// Sends one datagram, pinned to the adapter (outgoing interface and source
// address) so that even the wildcard socket answers through the adapter
// that faces the workstation. Failures are of no consequence to the caller.
void sendPinned(int fd, const IPv4Bytes& dst, uint16_t port, const NetAdapterInfo& adapter,
                const IPv4Bytes& source, const std::vector<uint8_t>& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr.s_addr, dst.data(), 4);

    iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (adapter.IfIndex >= 1) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(adapter.IfIndex);
        std::memcpy(&info.ipi_spec_dst.s_addr, source.data(), 4);
        std::memcpy(CMSG_DATA(cm), &info, sizeof(info));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != EINTR) break;
    }
}

}  // namespace

// One open UDP socket and what its receive loop needs to know about it.
struct ProxyConn {
    ProxyConn(asio::io_context& io, uint16_t port_, std::string localIP_)
        : sock(io), retry(io), port(port_), localIP(std::move(localIP_)) {}
    udp::socket sock;
    asio::steady_timer retry;
    uint16_t port;
    std::string localIP;  // the adapter's address; empty for the wildcard socket
    std::array<uint8_t, 1> peek{};
    std::array<uint8_t, kReceiveBuffer> buf{};
};

struct ProxyDHCPServer::Impl {
    Impl(std::shared_ptr<Store> s, ProxyDHCPPorts p) : store(std::move(s)), ports(p), recorder(store) {}

    std::shared_ptr<Store> store;
    ProxyDHCPPorts ports;

    mutable std::shared_mutex mu;
    std::vector<std::shared_ptr<ProxyConn>> conns67;
    std::vector<std::shared_ptr<ProxyConn>> conns4011;
    std::map<std::string, std::shared_ptr<ProxyConn>> conns67ByIP;
    std::map<std::string, std::shared_ptr<ProxyConn>> conns4011ByIP;
    bool port67Active = false;
    bool port4011Active = false;
    bool coexistDHCP = false;
    std::string lastErr;
    // Interface index -> its adapter addresses at the last Start, each with
    // whether this server serves it: tells on which adapter a broadcast
    // reached the wildcard socket.
    std::multimap<int64_t, std::pair<NetAdapterInfo, bool>> adaptersByIfIndex;
    // bind_ip and bind_ips as of the last Start. Every change of them
    // restarts this server (a restore applies them at the next start), so
    // reading them here keeps the store's lock, which a save of config.json
    // holds for milliseconds, off the reply path.
    std::string bindIP;
    std::vector<std::string> bindIPs;

    std::mutex dedupMu;
    std::unordered_map<std::string, Clock::time_point> recent;

    // Start and Stop one at a time; the io context and its threads.
    std::mutex lifecycleMu;
    std::unique_ptr<asio::io_context> io;
    std::vector<std::thread> threads;

    BootRecorder recorder;

    Error start();
    void stop();
    bool openSocket(const std::string& ip, uint16_t port, int64_t ifIndex, Error& err);
    void serveLoop(ProxyConn* c);
    void drain(ProxyConn* c);
    void handleDHCPPacket(ProxyConn& c, std::span<const uint8_t> data, const sockaddr_in& from, int arrivalIf,
                          const in_addr& arrivalDst);
    // The adapter a datagram reached the wildcard socket through (empty when
    // none), and the bind settings, in one pass under the read lock.
    void requestContext(int arrivalIf, const in_addr& arrivalDst, std::string& localIP, std::string& bindIPOut,
                        std::vector<std::string>& bindIPsOut);
    bool isDuplicatePacket(const std::string& key);
    void transmitReplyOnAdapter(ProxyConn& c, const PXERequest& req, const sockaddr_in& from,
                                const NetAdapterInfo& adapter, const IPv4Bytes& serverIP,
                                const std::vector<uint8_t>& reply);
};

ProxyDHCPServer::ProxyDHCPServer(std::shared_ptr<Store> store, ProxyDHCPPorts ports)
    : impl_(std::make_unique<Impl>(std::move(store), ports)) {}

ProxyDHCPServer::~ProxyDHCPServer() { Stop(); }

Error ProxyDHCPServer::Start() { return impl_->start(); }
void ProxyDHCPServer::Stop() { impl_->stop(); }
void ProxyDHCPServer::FlushRecords() { impl_->recorder.Flush(); }

ProxyDHCPStatus ProxyDHCPServer::Status() const {
    std::shared_lock lk(impl_->mu);
    return {impl_->port67Active, impl_->port4011Active, impl_->coexistDHCP, impl_->lastErr};
}

// Caller holds mu for writing.
bool ProxyDHCPServer::Impl::openSocket(const std::string& ip, uint16_t port, int64_t ifIndex, Error& err) {
    auto fd = listenUDPBound(ip, port, static_cast<int>(ifIndex));
    if (!fd) {
        err = fd.error();
        return false;
    }
    // The arrival interface of each datagram: a broadcast reaches only the
    // wildcard socket here, and must still be answered from its own LAN.
    int on = 1;
    ::setsockopt(fd->get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    auto conn = std::make_shared<ProxyConn>(*io, port, ip);
    boost::system::error_code ec;
    conn->sock.assign(udp::v4(), fd->get(), ec);
    if (ec) {
        err = errorf("{}", ec.message());
        return false;  // fd still owned by the UniqueFd, closed on return
    }
    fd->release();
    bool pxe = port == ports.pxe;
    (pxe ? conns4011 : conns67).push_back(conn);
    if (!ip.empty()) (pxe ? conns4011ByIP : conns67ByIP)[ip] = conn;
    (pxe ? port4011Active : port67Active) = true;
    return true;
}

Error ProxyDHCPServer::Impl::start() {
    std::lock_guard life(lifecycleMu);
    std::unique_lock lk(mu);
    if (port67Active || port4011Active) return {};
    conns67ByIP.clear();
    conns4011ByIP.clear();
    adaptersByIfIndex.clear();
    io = std::make_unique<asio::io_context>();

    std::vector<NetAdapterInfo> adapters = ListIPv4Adapters();
    ServerSettings settings = store->GetSettings();
    bindIP = settings.BindIP;
    bindIPs = settings.BindIPs;
    std::vector<std::string> bindList = NormalizeBindIPs(bindIP, bindIPs);
    std::vector<NetAdapterInfo> kept;
    for (const auto& a : adapters) {
        bool serve = bindList.empty() || std::find(bindList.begin(), bindList.end(), a.IP) != bindList.end();
        adaptersByIfIndex.emplace(a.IfIndex, std::make_pair(a, serve));
        if (serve) kept.push_back(a);
    }

    Error err;
    for (const auto& a : kept) openSocket(a.IP, ports.pxe, a.IfIndex, err);
    if (!openSocket("", ports.pxe, 0, err) && conns4011.empty()) {
        lastErr = fmt::format("Impossibile aprire UDP 4011: {}", err.text());
        Error out = errorf("Impossibile aprire UDP 4011: {}", err);
        io.reset();
        return out;
    }
    for (const auto& a : kept) openSocket(a.IP, ports.dhcp, a.IfIndex, err);
    openSocket("", ports.dhcp, 0, err);

    lastErr.clear();
    if (port67Active) {
        coexistDHCP = false;
        store->AddEvent("info", "ProxyDHCP PXE avviato (UDP 67 + UDP 4011 vincolati alle schede LAN fisiche)");
    } else {
        coexistDHCP = true;
        store->AddEvent("info", "ProxyDHCP attivo su UDP 4011 (modalità coesistenza con Server DHCP locale su porta 67)");
    }

    for (auto& c : conns4011) serveLoop(c.get());
    for (auto& c : conns67) serveLoop(c.get());
    // One thread per socket, so that the sockets are served in parallel
    // while each one handles its requests in order.
    size_t n = std::clamp<size_t>(conns4011.size() + conns67.size(), 1, 16);
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([ctx = io.get()] {
            for (;;) {
                try {
                    ctx->run();
                    return;
                } catch (...) {
                    // A handler never throws by design; if one does, keep serving.
                }
            }
        });
    }
    return {};
}

void ProxyDHCPServer::Impl::stop() {
    std::lock_guard life(lifecycleMu);
    // First let every handler finish (they take mu for reading), then close.
    if (io) io->stop();
    for (auto& t : threads) t.join();
    threads.clear();

    std::unique_lock lk(mu);
    for (auto* list : {&conns67, &conns4011}) {
        for (auto& c : *list) {
            boost::system::error_code ec;
            c->retry.cancel();
            c->sock.close(ec);
        }
        list->clear();
    }
    conns67ByIP = {};
    conns4011ByIP = {};
    port67Active = false;
    port4011Active = false;
    // Sockets are gone before their io context; pending handlers die with it.
    io.reset();
}

// The receive loop of one socket: wait until a datagram is queued (a peek,
// which never loses a wake-up), then read what is there with its arrival
// interface. Only the closing of the socket ends the loop; other receive
// errors (a stray ICMP report, a memory shortage) are waited out.
void ProxyDHCPServer::Impl::serveLoop(ProxyConn* c) {
    c->sock.async_receive(asio::buffer(c->peek), udp::socket::message_peek,
                          [this, c](const boost::system::error_code& ec, size_t) {
                              if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
                                  !c->sock.is_open()) {
                                  return;
                              }
                              if (ec) {
                                  drain(c);  // clears a pending socket error
                                  c->retry.expires_after(std::chrono::milliseconds(20));
                                  c->retry.async_wait([this, c](const boost::system::error_code& e) {
                                      if (!e) serveLoop(c);
                                  });
                                  return;
                              }
                              drain(c);
                              serveLoop(c);
                          });
}

void ProxyDHCPServer::Impl::drain(ProxyConn* c) {
    int fd = c->sock.native_handle();
    for (int i = 0; i < kDrainBatch; ++i) {
        sockaddr_in from{};
        iovec iov{c->buf.data(), c->buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + 64];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nothing more queued, or an error the loop waits out
        }
        if (static_cast<size_t>(n) < kDHCPMinRequestSize || from.sin_family != AF_INET) continue;
        int arrivalIf = 0;
        in_addr arrivalDst{};
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
                arrivalIf = info.ipi_ifindex;
                arrivalDst = info.ipi_spec_dst;
            }
        }
        // Copy: the reply path must not see the buffer change under it.
        std::vector<uint8_t> datagram(c->buf.begin(), c->buf.begin() + n);
        try {
            handleDHCPPacket(*c, datagram, from, arrivalIf, arrivalDst);
        } catch (...) {
            // One datagram must never end the loop.
        }
    }
}

void ProxyDHCPServer::Impl::requestContext(int arrivalIf, const in_addr& arrivalDst, std::string& localIP,
                                           std::string& bindIPOut, std::vector<std::string>& bindIPsOut) {
    std::shared_lock lk(mu);
    bindIPOut = bindIP;
    bindIPsOut = bindIPs;
    if (!localIP.empty() || arrivalIf <= 0) return;
    auto [lo, hi] = adaptersByIfIndex.equal_range(arrivalIf);
    if (lo == hi) return;
    // The interface's address the kernel names for the datagram when this
    // server serves it, else any served address of the interface, else its
    // first (which the bind list then refuses).
    std::string dst = ipv4Text(bytesOfAddr(arrivalDst));
    const NetAdapterInfo* served = nullptr;
    for (auto it = lo; it != hi; ++it) {
        const auto& [adapter, serve] = it->second;
        if (!serve) continue;
        if (adapter.IP == dst) {
            localIP = dst;
            return;
        }
        if (!served) served = &adapter;
    }
    localIP = served ? served->IP : lo->second.first.IP;
}

bool ProxyDHCPServer::Impl::isDuplicatePacket(const std::string& key) {
    std::lock_guard lk(dedupMu);
    auto now = Clock::now();
    for (auto it = recent.begin(); it != recent.end();) {
        it = it->second < now ? recent.erase(it) : std::next(it);
    }
    auto it = recent.find(key);
    if (it != recent.end() && now < it->second) return true;
    recent[key] = now + kDuplicateWindow;
    return false;
}

void ProxyDHCPServer::Impl::handleDHCPPacket(ProxyConn& c, std::span<const uint8_t> data, const sockaddr_in& from,
                                             int arrivalIf, const in_addr& arrivalDst) {
    // The cheap shape check comes first so that noise costs no file look-ups;
    // the outcome is the same as checking the boot root first.
    std::optional<PXERequest> req = parsePXERequest(data);
    if (!req) return;
    if (!CheckPXERootReady(store->PXERoot()).ready) return;
    bool onPXEPort = c.port == ports.pxe;
    if (isDuplicatePacket(dhcpDuplicateKey(*req, c.port))) return;

    PXEArchChoice arch = archChoiceFor(detectClientArch(req->options));
    std::string localIP = c.localIP;
    std::string settingBindIP;
    std::vector<std::string> settingBindIPs;
    requestContext(arrivalIf, arrivalDst, localIP, settingBindIP, settingBindIPs);

    IPv4Bytes sender = bytesOfAddr(from.sin_addr);
    IPv4Bytes client = sender;
    if (!usableIP(sender)) {
        if (req->giaddr != kZeroIP) client = req->giaddr;
        else if (req->ciaddr != kZeroIP) client = req->ciaddr;
    }
    std::string clientText = ipv4Text(client);
    std::string recordedIP = usableIP(client) ? clientText : std::string();

    // One fresh snapshot of the adapters serves the whole selection.
    std::vector<NetAdapterInfo> adapters = ListIPv4Adapters();
    std::vector<std::string> bindList = NormalizeBindIPs(settingBindIP, settingBindIPs);
    std::vector<NetAdapterInfo> targets;
    if (!bindList.empty()) {
        if (!localIP.empty()) {
            if (std::find(bindList.begin(), bindList.end(), localIP) == bindList.end()) return;
            targets = ResolveTargetAdaptersFromList(adapters, clientText, localIP, {localIP});
        } else {
            targets = ResolveTargetAdaptersFromList(adapters, clientText, settingBindIP, bindList);
        }
    } else {
        std::string effectiveBindIP = settingBindIP;
        if (isAutoBind(effectiveBindIP) && !localIP.empty()) {
            for (const auto& a : adapters) {
                if (a.IP == localIP && !a.Virtual) {
                    effectiveBindIP = localIP;
                    break;
                }
            }
        }
        targets = ResolveTargetAdaptersFromList(adapters, clientText, effectiveBindIP, {});
    }

    std::span<const uint8_t> clientID;
    if (auto it = req->options.find(97); it != req->options.end()) clientID = it->second;

    for (const auto& adapter : targets) {
        std::optional<IPv4Bytes> serverIP = ipv4FromText(adapter.IP);
        if (!serverIP) continue;
        std::optional<uint8_t> type = proxyReplyType(*req, onPXEPort, *serverIP);
        if (!type) continue;
        std::vector<uint8_t> reply = buildProxyDHCPReply(data, *type, *serverIP, arch.bootFile, clientID);
        transmitReplyOnAdapter(c, *req, from, adapter, *serverIP, reply);
        if (*type == kDHCPOffer || onPXEPort) {
            recorder.Push({req->mac, arch.label, recordedIP,
                           fmt::format("PXE {} rilevato da {} -> inviato {} da {} ({})", arch.label,
                                       upperMAC(req->mac), arch.bootFile, adapter.IP, adapter.Name)});
        }
    }
}

void ProxyDHCPServer::Impl::transmitReplyOnAdapter(ProxyConn& c, const PXERequest& req, const sockaddr_in& from,
                                                   const NetAdapterInfo& adapter, const IPv4Bytes& serverIP,
                                                   const std::vector<uint8_t>& reply) {
    // The read lock is held across the sends so that Stop cannot close the
    // descriptor underneath them.
    std::shared_lock lk(mu);
    bool onPXEPort = c.port == ports.pxe;
    const auto& byIP = onPXEPort ? conns4011ByIP : conns67ByIP;
    ProxyConn* out = &c;
    if (auto it = byIP.find(adapter.IP); it != byIP.end()) out = it->second.get();
    if (!out->sock.is_open()) return;
    int fd = out->sock.native_handle();

    IPv4Bytes sender = bytesOfAddr(from.sin_addr);
    uint16_t senderPort = ntohs(from.sin_port);
    if (req.giaddr != kZeroIP) {
        sendPinned(fd, req.giaddr, ports.dhcp, adapter, serverIP, reply);
        return;
    }
    if (onPXEPort && usableIP(sender)) {
        sendPinned(fd, sender, senderPort, adapter, serverIP, reply);
        return;
    }
    if (req.ciaddr == kZeroIP || req.broadcastFlag()) {
        if (auto bc = ipv4FromText(adapter.BroadcastIP); bc && *bc != kBroadcastIP) {
            sendPinned(fd, *bc, ports.client, adapter, serverIP, reply);
        }
        sendPinned(fd, kBroadcastIP, ports.client, adapter, serverIP, reply);
        return;
    }
    uint16_t port = onPXEPort && senderPort >= 1 ? senderPort : ports.client;
    sendPinned(fd, req.ciaddr, port, adapter, serverIP, reply);
}

}  // namespace velmio
