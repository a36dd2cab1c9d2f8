// IPv4 UDP sockets on Linux.
//
// Pinning the outgoing interface: the socket gets IP_UNICAST_IF (the index
// in network byte order; it steers unicast and 255.255.255.255, and needs no
// privilege) and SO_BINDTODEVICE on the adapter's name. The latter is the
// firm one: the route lookup of every datagram is confined to that device,
// so a limited broadcast leaves through it even when another adapter
// carries the same address. It also means the socket only receives what
// arrives on that device.
//
// A socket bound to a specific unicast address does not receive broadcasts
// on Linux (neither 255.255.255.255 nor the subnet's directed broadcast),
// only datagrams sent to that address: broadcasts reach the wildcard socket
// of the same port, which SO_REUSEADDR lets coexist with the per-adapter
// sockets.
#include "platform/net.hpp"
#include "platform/socket_io.hpp"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace velmio::platform {

namespace {

sockaddr_in socketAddress(const IPv4Bytes& ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr.s_addr, ip.data(), 4);
    return sa;
}

IPv4Bytes bytesOf(const in_addr& a) {
    IPv4Bytes b;
    std::memcpy(b.data(), &a.s_addr, 4);
    return b;
}

}  // namespace

Result<UniqueFd> openBoundUDPSocket(const std::optional<IPv4Bytes>& addr, uint16_t port, int ifIndex) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return sysError("socket", errno);

    // Option failures are deliberately ignored: only the bind decides.
    int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in sa = socketAddress(addr.value_or(IPv4Bytes{0, 0, 0, 0}), port);
    if (addr) {
        (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &sa.sin_addr, sizeof sa.sin_addr);
        if (ifIndex >= 1) {
            uint32_t idx = htonl(uint32_t(ifIndex));
            (void)::setsockopt(fd.get(), IPPROTO_IP, IP_UNICAST_IF, &idx, sizeof idx);
            char name[IF_NAMESIZE] = {};
            if (::if_indextoname(unsigned(ifIndex), name))
                (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name)));
        }
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return sysError("bind", errno);
    return Result<UniqueFd>(std::move(fd));
}

void setReceiveBuffer(NativeHandle sock, int bytes) {
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::optional<UniqueFd> shareSocketWithAnotherThread(NativeHandle sock) {
    // A socket is a file descriptor here: its duplicate reads the same queue.
    auto d = duplicateFile(sock);
    if (!d) return std::nullopt;
    return UniqueFd(*d);
}

void enablePacketInfo(NativeHandle sock) {
    int on = 1;
    (void)::setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

ReceiveStatus receiveDatagram(NativeHandle sock, std::span<uint8_t> buf, size_t& size, DatagramInfo& info) {
    for (;;) {
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + 64];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::empty : ReceiveStatus::failed;
        }
        if (from.sin_family != AF_INET) continue;
        size = size_t(n);
        info = DatagramInfo{bytesOf(from.sin_addr), ntohs(from.sin_port), 0, {}};
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi{};
                std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
                info.arrivalIf = pi.ipi_ifindex;
                info.arrivalDst = bytesOf(pi.ipi_spec_dst);
            }
        }
        return ReceiveStatus::received;
    }
}

void sendDatagram(NativeHandle sock, const IPv4Bytes& to, uint16_t port, std::span<const uint8_t> payload,
                  int ifIndex, const IPv4Bytes& source) {
    sockaddr_in dst = socketAddress(to, port);
    iovec iov{const_cast<uint8_t*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (ifIndex >= 1) {
        // Per datagram: even the wildcard socket answers through the
        // adapter that faces the workstation, from that adapter's address.
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        pi.ipi_ifindex = ifIndex;
        std::memcpy(&pi.ipi_spec_dst.s_addr, source.data(), 4);
        std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || errno != EINTR) break;
    }
}

Error sendUDPOnce(const IPv4Bytes& to, uint16_t port, std::span<const uint8_t> payload, const std::string& label) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return sysError("socket", errno);
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return sysError("setsockopt", errno);
    // A full send buffer must not hold the caller for long.
    timeval tv{1, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa = socketAddress(to, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return sysError("dial udp4", label, errno);
    ssize_t n = ::send(fd.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
    if (n < 0) return sysError("write udp4", label, errno);
    if (size_t(n) != payload.size()) return errorf("write udp4 {}: scrittura incompleta", label);
    return {};
}

}  // namespace velmio::platform
