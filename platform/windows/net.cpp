// The network seam on Windows: Winsock UDP sockets (IP_PKTINFO through
// WSARecvMsg and WSASendMsg, IP_UNICAST_IF for pinning), and the adapters
// from GetAdaptersAddresses with their friendly names.
#include "platform/net.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/winsock.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <iphlpapi.h>

#include <cstring>

namespace velmio::platform {

namespace {

using windows::errnoFromWinsock;

SOCKET sockOf(NativeHandle h) { return static_cast<SOCKET>(h); }

// Reads the calling thread's last Winsock error, so it must run right after the failing call,
// before another socket call can replace the code.
int lastSocketErrno() { return errnoFromWinsock(::WSAGetLastError()); }

// The result is dropped on purpose: where an option is refused, the socket carries on with its
// default. The value goes through as given, so an option that wants network byte order needs it
// converted by the caller.
void setInt(SOCKET s, int level, int name, DWORD value) {
    (void)::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// The address bytes are already in network order and are copied as they stand; only the port is
// swapped. Port 8080 (0x1F90) is stored as the bytes 1F 90.
sockaddr_in toSockaddr(const IPv4Bytes& ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, ip.data(), 4);
    return sa;
}

IPv4Bytes bytesOf(const in_addr& a) {
    IPv4Bytes b{};
    std::memcpy(b.data(), &a, 4);
    return b;
}

// The message calls are extensions looked up per provider.
template <class Fn>
Fn extension(SOCKET s, GUID id) {
    // Stays null when the provider lacks the call, so the result must be checked before use.
    Fn fn = nullptr;
    DWORD got = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got, nullptr, nullptr) != 0)
        return nullptr;
    return fn;
}

bool isPointToPoint(IFTYPE t) { return t == IF_TYPE_PPP || t == IF_TYPE_TUNNEL; }

}  // namespace

std::vector<ScannedInterface> scanInterfaces() {
    std::vector<ScannedInterface> out;
    // A first guess at the size. When it is too small, the call fails with ERROR_BUFFER_OVERFLOW
    // and writes the size it needs here, which the next turn allocates. The list can grow between
    // two calls, hence more than one retry, with a bound so the loop ends.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                    &size);
    }
    // A failure looks the same to the caller as a machine without adapters: an empty list.
    if (rc != NO_ERROR) return out;
    // The entries are linked by pointers into buf, so buf must not be resized or freed during the
    // walk.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
        ScannedInterface ifc;
        ifc.name = windows::narrow(a->FriendlyName ? a->FriendlyName : L"");
        ifc.index = a->IfIndex;
        ifc.up = a->OperStatus == IfOperStatusUp;
        ifc.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        ifc.pointToPoint = isPointToPoint(a->IfType);
        // Windows names no broadcast flag: every adapter but loopback and
        // point-to-point links broadcasts on its subnet.
        ifc.broadcast = !ifc.loopback && !ifc.pointToPoint;
        // An adapter with no hardware address, or one made of zeros alone, leaves hardwareAddr
        // empty.
        bool anyByte = false;
        for (ULONG i = 0; i < a->PhysicalAddressLength; ++i) anyByte = anyByte || a->PhysicalAddress[i] != 0;
        if (anyByte) ifc.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
            auto* sin = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
            ScannedAddress sa;
            IPv4Bytes ip = bytesOf(sin->sin_addr);
            sa.ip.assign(ip.begin(), ip.end());
            // The mask comes back in network byte order, so its bytes can be copied in sequence: a
            // prefix length of 24 gives 255, 255, 255, 0. If the conversion fails, the address is
            // still listed, with an empty mask.
            ULONG mask = 0;
            if (::ConvertLengthToIpv4Mask(u->OnLinkPrefixLength, &mask) == NO_ERROR) {
                auto* m = reinterpret_cast<const uint8_t*>(&mask);
                sa.mask.assign(m, m + 4);
            }
            ifc.addrs.push_back(std::move(sa));
        }
        // Adapters that are down or hold no IPv4 address are listed too; callers tell them apart
        // by up and addrs.
        out.push_back(std::move(ifc));
    }
    return out;
}

// Callers refresh on their own period.
bool watchAddressChanges(std::function<void()>) { return false; }

std::string hostName() {
    wchar_t name[256] = {};
    // On input the buffer size in characters with the terminator, on success the name's length
    // without it, which is why it can bound the view below.
    DWORD n = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return {};
    return windows::narrow(std::wstring_view(name, n));
}

// Options are set before bind, since address reuse has to be in place when the port is claimed.
// Only the socket and bind calls can make this fail.
Result<UniqueFd> openBoundUDPSocket(const std::optional<IPv4Bytes>& addr, uint16_t port, int ifIndex) {
    windows::ensureWinsock();
    // Overlapped, so the runtime's I/O completion port can take it over.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return sysError("socket", lastSocketErrno());
    UniqueFd fd(static_cast<NativeHandle>(s));
    const bool specific = addr && *addr != IPv4Bytes{};
    setInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
    setInt(s, SOL_SOCKET, SO_BROADCAST, 1);
    if (specific) {
        in_addr a{};
        std::memcpy(&a, addr->data(), 4);
        (void)::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&a), sizeof a);
        // The index in network byte order, as IP_UNICAST_IF wants it.
        if (ifIndex >= 1) setInt(s, IPPROTO_IP, IP_UNICAST_IF, htonl(DWORD(ifIndex)));
    }
    // Reads and writes of the seam never wait.
    u_long nonBlocking = 1;
    (void)::ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in sa = toSockaddr(specific ? *addr : IPv4Bytes{}, port);
    // The error is built before fd goes out of scope, so closing the socket cannot change the code
    // it reports.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return sysError("bind", lastSocketErrno());
    return Result<UniqueFd>(std::move(fd));
}

void setReceiveBuffer(NativeHandle sock, int bytes) { setInt(sockOf(sock), SOL_SOCKET, SO_RCVBUF, DWORD(bytes)); }

std::optional<UniqueFd> shareSocketWithAnotherThread(NativeHandle) { return std::nullopt; }

// Needed before receiveDatagram can report the arrival interface and destination: without it no
// IP_PKTINFO message comes with the datagram.
void enablePacketInfo(NativeHandle sock) { setInt(sockOf(sock), IPPROTO_IP, IP_PKTINFO, 1); }

// Returns one IPv4 datagram, or empty when none is waiting. size and info are written only when
// the status is received.
ReceiveStatus receiveDatagram(NativeHandle sock, std::span<uint8_t> buf, size_t& size, DatagramInfo& info) {
    SOCKET s = sockOf(sock);
    // Looked up once, through the first socket that gets here, and reused for every later call.
    static const LPFN_WSARECVMSG recvMsg = extension<LPFN_WSARECVMSG>(s, WSAID_WSARECVMSG);
    for (;;) {
        // Built anew on each turn, because WSARecvMsg overwrites the lengths and the control
        // buffer with what it received.
        sockaddr_storage from{};
        alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
        WSABUF data{ULONG(buf.size()), reinterpret_cast<char*>(buf.data())};
        WSAMSG msg{};
        msg.name = reinterpret_cast<sockaddr*>(&from);
        msg.namelen = sizeof from;
        msg.lpBuffers = &data;
        msg.dwBufferCount = 1;
        msg.Control = {sizeof control, control};
        DWORD got = 0;
        int rc = recvMsg != nullptr ? recvMsg(s, &msg, &got, nullptr, nullptr) : SOCKET_ERROR;
        if (rc == SOCKET_ERROR) {
            int e = ::WSAGetLastError();
            // A datagram larger than buf: its first part counts.
            if (e == WSAEMSGSIZE) {
                // With a buffer of 1500 bytes and a datagram of 2000, size becomes 1500 and the
                // other 500 bytes are lost. Control falls through to the normal path, so the
                // sender is still reported.
                got = DWORD(buf.size());
            } else if (e == WSAECONNRESET) {
                // An ICMP port unreachable for an earlier send: not a datagram.
                continue;
            } else {
                return e == WSAEWOULDBLOCK ? ReceiveStatus::empty : ReceiveStatus::failed;
            }
        }
        if (from.ss_family != AF_INET) continue;
        auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
        // Cleared first, so a datagram without packet info cannot show the arrival data of an
        // earlier one.
        info = {};
        info.from = bytesOf(sin->sin_addr);
        info.fromPort = ntohs(sin->sin_port);
        for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                IN_PKTINFO pi{};
                std::memcpy(&pi, WSA_CMSG_DATA(c), sizeof pi);
                info.arrivalIf = int(pi.ipi_ifindex);
                info.arrivalDst = bytesOf(pi.ipi_addr);
            }
        }
        size = got;
        return ReceiveStatus::received;
    }
}

// Sends with no report of failure, as a datagram may be lost on the way anyway. With ifIndex below
// 1 the system picks the route and source is ignored; otherwise both travel in an IP_PKTINFO
// control message for this datagram alone.
void sendDatagram(NativeHandle sock, const IPv4Bytes& to, uint16_t port, std::span<const uint8_t> payload,
                  int ifIndex, const IPv4Bytes& source) {
    SOCKET s = sockOf(sock);
    sockaddr_in dst = toSockaddr(to, port);
    // WSABUF has no const form; sending only reads the bytes.
    WSABUF data{ULONG(payload.size()), const_cast<char*>(reinterpret_cast<const char*>(payload.data()))};
    if (ifIndex < 1) {
        DWORD sent = 0;
        (void)::WSASendTo(s, &data, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst, nullptr,
                          nullptr);
        return;
    }
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr*>(&dst);
    msg.namelen = sizeof dst;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control = {sizeof control, control};
    // Finds room for a header only because msg.Control is already set.
    WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // The length covers header and data without the trailing padding that WSA_CMSG_SPACE counted
    // in the buffer size.
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO pi{};
    std::memcpy(&pi.ipi_addr, source.data(), 4);
    // In host byte order here, unlike the index given to IP_UNICAST_IF.
    pi.ipi_ifindex = ULONG(ifIndex);
    std::memcpy(WSA_CMSG_DATA(c), &pi, sizeof pi);
    DWORD sent = 0;
    (void)::WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr);
}

// Opens a blocking socket for a single datagram. Unlike sendDatagram it reports every failing
// step, and label names the destination in the messages; an empty Error means success.
Error sendUDPOnce(const IPv4Bytes& to, uint16_t port, std::span<const uint8_t> payload, const std::string& label) {
    windows::ensureWinsock();
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return sysError("socket", lastSocketErrno());
    UniqueFd fd(static_cast<NativeHandle>(s));
    DWORD on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return sysError("setsockopt", lastSocketErrno());
    sockaddr_in dst = toSockaddr(to, port);
    // On a UDP socket this sends nothing: it fixes the destination, so a missing route shows up
    // here as a dial error.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0)
        return sysError("dial udp4", label, lastSocketErrno());
    int n = ::send(s, reinterpret_cast<const char*>(payload.data()), int(payload.size()), 0);
    if (n < 0) return sysError("write udp4", label, lastSocketErrno());
    if (size_t(n) != payload.size()) return errorf("write udp4 {}: scrittura incompleta", label);
    return {};
}

}  // namespace velmio::platform
