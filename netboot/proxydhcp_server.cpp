// The ProxyDHCP server on the runtime's io_context: a receive loop per
// socket (per adapter and wildcard, on both ports), each on a strand of its
// own, so that different sockets are served in parallel without threads of
// this server's own. A loop waits for readability and then reads what is
// queued with its arrival interface. Where the platform lets two threads
// read one socket, a loop that finds requests queued up (a boot storm)
// calls in a helper on another I/O thread, which reads the same queue
// through a second descriptor until it finds it empty. The helper never
// waits on the socket, so at rest a datagram wakes one thread only.
//
// The reply is sent from the thread that saw the socket readable, and the
// path up to it takes no lock that a writer holds for long, allocates
// little and never hands work to another thread: the bind settings are
// read and normalized at Start (every change of them restarts the server),
// the adapter list is the latest published snapshot, the boot root's
// readiness is checked once a second on the blocking pool (which also keeps
// the adapter snapshot from ageing), and the answered boots go to the
// BootRecorder's queue after the reply has left.
#include "netboot/proxydhcp_server.hpp"

#include "netboot/adapters.hpp"
#include "netboot/boot_recorder.hpp"
#include "netboot/dhcp_destination.hpp"
#include "netboot/dhcp_duplicates.hpp"
#include "netboot/dhcp_packet.hpp"
#include "osimage/extract.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

namespace velmio {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReceiveBuffer = 1500;
// The socket's queue: room for a few hundred firmware broadcasts arriving
// at once (each takes about 2 KiB of the kernel's accounting).
constexpr int kSocketQueueBytes = 1 << 20;
constexpr auto kDuplicateWindow = std::chrono::milliseconds(180);
constexpr auto kUpkeepPeriod = std::chrono::seconds(1);
constexpr auto kReceiveRetry = std::chrono::milliseconds(20);
// Datagrams read per readiness notification before the strand lets others
// run; the next wait re-arms at once while more are queued.
constexpr int kDrainBatch = 64;
// Datagrams found queued at one wake-up that call in the helper loop.
constexpr int kHelpBacklog = 4;
constexpr IPv4Bytes kZeroIP{0, 0, 0, 0};
constexpr IPv4Bytes kBroadcastIP{255, 255, 255, 255};

bool usableIP(const IPv4Bytes& ip) { return ip != kZeroIP && ip != kBroadcastIP; }

bool isAutoBind(std::string_view s) {
    std::string t(trimSpace(s));
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    return t.empty() || t == "auto";
}

using Strand = asio::strand<asio::io_context::executor_type>;

}  // namespace

// A broadcast reply's repeat copy, sent once the loop has read what is
// queued: in a boot storm the first copy of every queued request goes out
// before any repeat.
struct RepeatCopy {
    platform::NativeHandle fd;
    IPv4Bytes to;
    uint16_t port;
    std::vector<uint8_t> payload;
    int ifIndex;
    IPv4Bytes source;
};

// One open UDP socket and what its receive loop needs to know about it.
struct ProxyConn {
    ProxyConn(Strand s, uint16_t port_, std::string localIP_)
        : strand(s), sock(s), retry(s), port(port_), localIP(std::move(localIP_)) {}
    Strand strand;
    udp::socket sock;
    asio::steady_timer retry;
    uint16_t port;
    std::string localIP;  // the adapter's address; empty for the wildcard socket
    std::array<uint8_t, kReceiveBuffer> buf{};
    std::vector<RepeatCopy> repeats;  // of the datagrams read in this drain
    // The socket's helper, and on the helper its own descriptor of the
    // socket (sock stays closed: the helper reads but never waits) and
    // whether it is at work.
    std::shared_ptr<ProxyConn> helper;
    platform::UniqueFd sharedFd;
    std::atomic<bool> helping{false};

    platform::NativeHandle handle() {
        return sharedFd ? sharedFd.get() : static_cast<platform::NativeHandle>(sock.native_handle());
    }
};

// What one Start opened and serves. Fixed once serving begins: the reply
// path reads it without locks. Handlers hold it alive; Stop waits until
// none runs, then closes the sockets.
struct ProxySession : std::enable_shared_from_this<ProxySession> {
    ProxySession(std::shared_ptr<Store> s, ProxyDHCPPorts p, std::shared_ptr<BootRecorder> r)
        : store(std::move(s)), ports(p), recorder(std::move(r)),
          readyStrand(asio::make_strand(platform::ioContext())), readyTimer(readyStrand) {}

    std::shared_ptr<Store> store;
    ProxyDHCPPorts ports;
    std::shared_ptr<BootRecorder> recorder;
    std::string pxeRoot;

    std::vector<std::shared_ptr<ProxyConn>> conns67;
    std::vector<std::shared_ptr<ProxyConn>> conns4011;
    // An adapter socket's first loop, by the adapter's address: replies
    // that leave from that adapter go through its descriptor.
    std::map<std::string, ProxyConn*> conns67ByIP;
    std::map<std::string, ProxyConn*> conns4011ByIP;
    // Interface index -> its adapter addresses at Start, each with whether
    // this server serves it: tells on which adapter a broadcast reached the
    // wildcard socket.
    struct StartAdapter {
        NetAdapterInfo info;
        std::optional<IPv4Bytes> ip;
        bool serve = false;
    };
    std::multimap<int64_t, StartAdapter> adaptersByIfIndex;
    std::vector<std::string> bindList;  // the bind settings, normalized
    bool autoBind = true;               // bind_ip is empty or "auto"

    DuplicateFilter dedup{kDuplicateWindow};
    std::atomic<bool> rootReady{false};
    std::atomic<bool> stopping{false};
    Strand readyStrand;
    asio::steady_timer readyTimer;

    // Receive loops and the readiness timer still armed or running.
    std::mutex liveMu;
    std::condition_variable liveCv;
    int live = 0;

    void begin() {
        std::lock_guard lk(liveMu);
        ++live;
    }
    void ended() {
        std::lock_guard lk(liveMu);
        if (--live == 0) liveCv.notify_all();
    }

    void serve();
    void stop();
    void armReceive(ProxyConn* c);
    int drain(ProxyConn& c);
    void callHelper(ProxyConn& c);
    void runHelper(ProxyConn* h);
    void armUpkeep();
    void handleDHCPPacket(ProxyConn& c, std::span<const uint8_t> data, const platform::DatagramInfo& from);
    std::string arrivalAdapter(const ProxyConn& c, const platform::DatagramInfo& from) const;
    std::vector<const NetAdapterInfo*> replyAdapters(const std::vector<NetAdapterInfo>& adapters,
                                                     const std::string& localIP,
                                                     const std::optional<IPv4Bytes>& client) const;
    void transmitReplyOnAdapter(ProxyConn& c, const PXERequest& req, const platform::DatagramInfo& from,
                                const NetAdapterInfo& adapter, const IPv4Bytes& serverIP,
                                std::vector<uint8_t>&& reply);
};

struct ProxyDHCPServer::Impl {
    Impl(std::shared_ptr<Store> s, ProxyDHCPPorts p)
        : store(std::move(s)), ports(p), recorder(std::make_shared<BootRecorder>(store)) {}

    std::shared_ptr<Store> store;
    ProxyDHCPPorts ports;
    std::shared_ptr<BootRecorder> recorder;

    // Start and Stop one at a time.
    std::mutex lifecycleMu;
    mutable std::shared_mutex mu;  // guards the fields below
    std::shared_ptr<ProxySession> session;
    bool port67Active = false;
    bool port4011Active = false;
    bool coexistDHCP = false;
    std::string lastErr;

    Error start();
    void stop();
};

namespace {

// Opens one socket into the session; false (and err) when it cannot.
bool openSocket(ProxySession& s, const std::string& ip, uint16_t port, int64_t ifIndex, Error& err) {
    auto fd = listenUDPBound(ip, port, static_cast<int>(ifIndex));
    if (!fd) {
        err = fd.error();
        return false;
    }
    // The arrival interface of each datagram: a broadcast reaches only the
    // wildcard socket here, and must still be answered from its own LAN.
    platform::enablePacketInfo(fd->get());
    platform::setReceiveBuffer(fd->get(), kSocketQueueBytes);
    auto conn = std::make_shared<ProxyConn>(asio::make_strand(platform::ioContext()), port, ip);
    boost::system::error_code ec;
    conn->sock.assign(udp::v4(), fd->get(), ec);
    if (ec) {
        err = errorf("{}", ec.message());
        return false;  // still owned by the UniqueFd, closed on return
    }
    fd->release();
    bool pxe = port == s.ports.pxe;
    (pxe ? s.conns4011 : s.conns67).push_back(conn);
    if (!ip.empty()) (pxe ? s.conns4011ByIP : s.conns67ByIP)[ip] = conn.get();
    if (std::optional<platform::UniqueFd> shared = platform::shareSocketWithAnotherThread(conn->sock.native_handle())) {
        conn->helper = std::make_shared<ProxyConn>(asio::make_strand(platform::ioContext()), port, ip);
        conn->helper->sharedFd = std::move(*shared);
    }
    return true;
}

}  // namespace

ProxyDHCPServer::ProxyDHCPServer(std::shared_ptr<Store> store, ProxyDHCPPorts ports)
    : impl_(std::make_unique<Impl>(std::move(store), ports)) {}

ProxyDHCPServer::~ProxyDHCPServer() {
    Stop();
    FlushRecords();
}

Error ProxyDHCPServer::Start() { return impl_->start(); }
void ProxyDHCPServer::Stop() { impl_->stop(); }
void ProxyDHCPServer::FlushRecords() { impl_->recorder->Flush(); }

ProxyDHCPStatus ProxyDHCPServer::Status() const {
    std::shared_lock lk(impl_->mu);
    return {impl_->port67Active, impl_->port4011Active, impl_->coexistDHCP, impl_->lastErr};
}

Error ProxyDHCPServer::Impl::start() {
    std::lock_guard life(lifecycleMu);
    {
        std::shared_lock lk(mu);
        if (session) return {};
    }
    auto s = std::make_shared<ProxySession>(store, ports, recorder);
    s->pxeRoot = store->PXERoot();
    s->rootReady = CheckPXERootReady(s->pxeRoot).ready;

    std::vector<NetAdapterInfo> adapters = ListIPv4Adapters();
    ServerSettings settings = store->GetSettings();
    s->bindList = NormalizeBindIPs(settings.BindIP, settings.BindIPs);
    s->autoBind = isAutoBind(settings.BindIP);
    const std::vector<std::string>& bindList = s->bindList;
    std::vector<NetAdapterInfo> kept;
    for (const auto& a : adapters) {
        bool serve = bindList.empty() || std::find(bindList.begin(), bindList.end(), a.IP) != bindList.end();
        s->adaptersByIfIndex.emplace(a.IfIndex, ProxySession::StartAdapter{a, ipv4FromText(a.IP), serve});
        if (serve) kept.push_back(a);
    }

    Error err;
    for (const auto& a : kept) openSocket(*s, a.IP, ports.pxe, a.IfIndex, err);
    if (!openSocket(*s, "", ports.pxe, 0, err) && s->conns4011.empty()) {
        std::unique_lock lk(mu);
        lastErr = fmt::format("Impossibile aprire UDP 4011: {}", err.text());
        return errorf("Impossibile aprire UDP 4011: {}", err);
    }
    for (const auto& a : kept) openSocket(*s, a.IP, ports.dhcp, a.IfIndex, err);
    openSocket(*s, "", ports.dhcp, 0, err);

    bool full = !s->conns67.empty();
    {
        std::unique_lock lk(mu);
        session = s;
        port67Active = full;
        port4011Active = true;
        coexistDHCP = !full;
        lastErr.clear();
    }
    if (full) store->AddEvent("info", "ProxyDHCP PXE avviato (UDP 67 + UDP 4011 vincolati alle schede LAN fisiche)");
    else store->AddEvent("info", "ProxyDHCP attivo su UDP 4011 (modalità coesistenza con Server DHCP locale su porta 67)");
    s->serve();
    return {};
}

void ProxyDHCPServer::Impl::stop() {
    std::lock_guard life(lifecycleMu);
    std::shared_ptr<ProxySession> s;
    {
        std::unique_lock lk(mu);
        s.swap(session);
        port67Active = false;
        port4011Active = false;
    }
    if (s) s->stop();
}

void ProxySession::serve() {
    for (auto* list : {&conns4011, &conns67})
        for (auto& c : *list) armReceive(c.get());
    begin();
    armUpkeep();
}

void ProxySession::stop() {
    stopping = true;
    auto self = shared_from_this();
    // Cancelling on each strand wakes its loop, which then ends; a loop
    // that is handling a datagram ends when it next looks at stopping.
    for (auto* list : {&conns4011, &conns67}) {
        for (auto& c : *list) {
            asio::post(c->strand, [c] {
                boost::system::error_code ec;
                c->sock.cancel(ec);
                c->retry.cancel();
            });
        }
    }
    asio::post(readyStrand, [self] { self->readyTimer.cancel(); });
    {
        std::unique_lock lk(liveMu);
        // A runtime already shut down runs no handler any more.
        while (live > 0 && !platform::runtimeStopped()) liveCv.wait_for(lk, std::chrono::milliseconds(50));
    }
    // No loop runs or waits now: closing cannot pull a descriptor away
    // from under a send.
    for (auto* list : {&conns4011, &conns67}) {
        for (auto& c : *list) {
            boost::system::error_code ec;
            if (c->helper) c->helper->sharedFd.reset();
            c->sock.close(ec);
        }
    }
}

void ProxySession::armReceive(ProxyConn* c) {
    begin();
    c->sock.async_wait(udp::socket::wait_read, [self = shared_from_this(), c](const boost::system::error_code& ec) {
        if (self->stopping || ec == asio::error::operation_aborted || !c->sock.is_open()) {
            self->ended();
            return;
        }
        if (ec) {
            // A pending socket error (a stray ICMP report): read it away
            // and wait a moment rather than spin.
            self->drain(*c);
            c->retry.expires_after(kReceiveRetry);
            c->retry.async_wait([self, c](const boost::system::error_code& e) {
                if (!e && !self->stopping) self->armReceive(c);
                self->ended();
            });
            return;
        }
        if (self->drain(*c) >= kHelpBacklog) self->callHelper(*c);
        self->armReceive(c);
        self->ended();
    });
}

// Sets the socket's helper loop to work unless it is at work already.
void ProxySession::callHelper(ProxyConn& c) {
    ProxyConn* h = c.helper.get();
    if (!h || h->helping.exchange(true)) return;
    runHelper(h);
}

// The helper reads batch after batch, letting its thread's other work run
// between them, and stops at the first look that finds the queue empty.
void ProxySession::runHelper(ProxyConn* h) {
    begin();
    asio::post(h->strand, [self = shared_from_this(), h] {
        if (self->stopping || self->drain(*h) == 0) h->helping = false;
        else self->runHelper(h);
        self->ended();
    });
}

// Reads and answers what is queued (up to a batch); the datagrams read.
int ProxySession::drain(ProxyConn& c) {
    int read = 0;
    for (; read < kDrainBatch && !stopping; ++read) {
        size_t n = 0;
        platform::DatagramInfo from;
        if (platform::receiveDatagram(c.handle(), c.buf, n, from) != platform::ReceiveStatus::received)
            break;
        if (n < kDHCPMinRequestSize) continue;
        try {
            handleDHCPPacket(c, std::span<const uint8_t>(c.buf.data(), n), from);
        } catch (...) {
            // One datagram must never end the loop.
        }
    }
    for (const RepeatCopy& r : c.repeats) platform::sendDatagram(r.fd, r.to, r.port, r.payload, r.ifIndex, r.source);
    c.repeats.clear();
    return read;
}

// Once a second on the blocking pool: the boot root's readiness, so that
// the reply path reads one flag instead of examining files, and a look at
// the adapter snapshot, which takes it again once it has aged (the reply
// path only reads the latest one).
void ProxySession::armUpkeep() {
    readyTimer.expires_after(kUpkeepPeriod);
    readyTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->stopping) {
            self->ended();
            return;
        }
        platform::postBlocking([self] {
            self->rootReady = CheckPXERootReady(self->pxeRoot).ready;
            CachedIPv4Adapters();
            asio::post(self->readyStrand, [self] {
                if (self->stopping) self->ended();
                else self->armUpkeep();
            });
        });
    });
}

// The adapter a datagram reached the wildcard socket through (empty when
// none); an adapter socket's own address otherwise.
std::string ProxySession::arrivalAdapter(const ProxyConn& c, const platform::DatagramInfo& from) const {
    if (!c.localIP.empty() || from.arrivalIf <= 0) return c.localIP;
    auto [lo, hi] = adaptersByIfIndex.equal_range(from.arrivalIf);
    if (lo == hi) return {};
    // The interface's address the kernel names for the datagram when this
    // server serves it, else any served address of the interface, else its
    // first (which the bind list then refuses).
    const NetAdapterInfo* served = nullptr;
    for (auto it = lo; it != hi; ++it) {
        const StartAdapter& a = it->second;
        if (!a.serve) continue;
        if (a.ip == from.arrivalDst) return a.info.IP;
        if (!served) served = &a.info;
    }
    return served ? served->IP : lo->second.info.IP;
}

// The adapters that answer: with a bind list, those of the list (only the
// arrival adapter when the datagram came through one); without, the
// arrival adapter when it is a physical one and bind_ip says "auto", else
// whatever the selection rules pick for the client.
std::vector<const NetAdapterInfo*> ProxySession::replyAdapters(const std::vector<NetAdapterInfo>& adapters,
                                                               const std::string& localIP,
                                                               const std::optional<IPv4Bytes>& client) const {
    std::span<const std::string> arrival(&localIP, 1);
    if (!bindList.empty()) {
        if (localIP.empty()) return pickTargetAdapters(adapters, client, bindList);
        if (std::find(bindList.begin(), bindList.end(), localIP) == bindList.end()) return {};
        return pickTargetAdapters(adapters, client, arrival);
    }
    if (autoBind && !localIP.empty()) {
        for (const auto& a : adapters)
            if (a.IP == localIP && !a.Virtual) return pickTargetAdapters(adapters, client, arrival);
    }
    return pickTargetAdapters(adapters, client, {});
}

void ProxySession::handleDHCPPacket(ProxyConn& c, std::span<const uint8_t> data, const platform::DatagramInfo& from) {
    // The cheap shape check comes first so that noise costs nothing more;
    // the outcome is the same as checking the boot root first.
    std::optional<PXERequest> req = parsePXERequest(data);
    if (!req) return;
    if (!rootReady) return;
    bool onPXEPort = c.port == ports.pxe;
    if (dedup.isDuplicate(dhcpDuplicateKey(*req, c.port), Clock::now())) return;

    PXEArchChoice arch = archChoiceFor(detectClientArch(req->options));
    std::string localIP = arrivalAdapter(c, from);

    IPv4Bytes client = from.from;
    if (!usableIP(client)) {
        if (req->giaddr != kZeroIP) client = req->giaddr;
        else if (req->ciaddr != kZeroIP) client = req->ciaddr;
    }
    std::optional<IPv4Bytes> usableClient;
    if (usableIP(client)) usableClient = client;

    std::span<const uint8_t> clientID;
    if (auto it = req->options.find(97); it != req->options.end()) clientID = it->second;

    // Held until the last send: the adapters below point into it.
    std::shared_ptr<const std::vector<NetAdapterInfo>> adapters = LatestIPv4Adapters();
    for (const NetAdapterInfo* adapter : replyAdapters(*adapters, localIP, usableClient)) {
        std::optional<IPv4Bytes> serverIP = ipv4FromText(adapter->IP);
        if (!serverIP) continue;
        std::optional<uint8_t> type = proxyReplyType(*req, onPXEPort, *serverIP);
        if (!type) continue;
        std::vector<uint8_t> reply = buildProxyDHCPReply(data, *type, *serverIP, arch.bootFile, clientID);
        transmitReplyOnAdapter(c, *req, from, *adapter, *serverIP, std::move(reply));
        if (*type == kDHCPOffer || onPXEPort) {
            recorder->Push({req->mac, arch.label, usableClient ? ipv4Text(client) : std::string(), arch.bootFile,
                            adapter->IP, adapter->Name});
        }
    }
}

void ProxySession::transmitReplyOnAdapter(ProxyConn& c, const PXERequest& req, const platform::DatagramInfo& from,
                                          const NetAdapterInfo& adapter, const IPv4Bytes& serverIP,
                                          std::vector<uint8_t>&& reply) {
    bool onPXEPort = c.port == ports.pxe;
    const auto& byIP = onPXEPort ? conns4011ByIP : conns67ByIP;
    ProxyConn* out = &c;
    if (auto it = byIP.find(adapter.IP); it != byIP.end()) out = it->second;
    // Another loop's socket is used only for sending: its descriptor stays
    // open until every loop has ended.
    platform::NativeHandle fd = out->handle();
    int ifIndex = static_cast<int>(adapter.IfIndex);
    std::vector<ReplyTarget> targets =
        proxyReplyTargets(req, onPXEPort, from.from, from.fromPort, adapter.BroadcastIP, {ports.dhcp, ports.client});
    if (targets.empty()) return;
    platform::sendDatagram(fd, targets[0].ip, targets[0].port, reply, ifIndex, serverIP);
    for (size_t i = 1; i < targets.size(); ++i) {
        const ReplyTarget& t = targets[i];
        c.repeats.push_back({fd, t.ip, t.port, i + 1 < targets.size() ? reply : std::move(reply), ifIndex, serverIP});
    }
}

}  // namespace velmio
