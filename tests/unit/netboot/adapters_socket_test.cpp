// The adapter sockets' options as the Linux kernel reports them, read
// back from the descriptors (left out of the Windows build).
#include "netboot/adapters.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velmio;

// if_nametoindex returns 0 for a name it does not know, so a record whose name the system cannot
// resolve fails here unless its index is 0 too.
TEST(ListIPv4Adapters, IndexesAreTheSystemsOwn) {
    for (const auto& a : ListIPv4Adapters()) EXPECT_EQ(int64_t(if_nametoindex(a.Name.c_str())), a.IfIndex) << a.Name;
}

namespace {

sockaddr_in localAddr(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa;
}

// An unpinned socket gives an empty name and a failed query gives "?", so the two cannot be
// confused. strnlen drops the terminating NUL that the kernel counts in len.
std::string boundDevice(int fd) {
    char name[IF_NAMESIZE + 1] = {};
    socklen_t len = sizeof name;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
    return std::string(name, strnlen(name, len));
}

int intOpt(int fd, int level, int opt) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, level, opt, &v, &len);
    return v;
}

}  // namespace

TEST(ListenUDPBound, WildcardForAbsentZeroOrNonIPv4Address) {
    const int lo = int(if_nametoindex("lo"));
    // The index of lo goes in with each address, so the empty device name below shows that a
    // wildcard bind ignores the adapter it was given. "localhost" counts as absent: names are not
    // resolved.
    for (const char* ip : {"", "0.0.0.0", "::1", "localhost", "::ffff:0.0.0.0"}) {
        auto fd = listenUDPBound(ip, 0, lo);
        ASSERT_TRUE(fd.ok()) << ip << ": " << fd.error().text();
        sockaddr_in sa = localAddr(fd->get());
        EXPECT_EQ(sa.sin_addr.s_addr, htonl(INADDR_ANY)) << ip;
        EXPECT_NE(sa.sin_port, 0);
        EXPECT_EQ(boundDevice(fd->get()), "") << ip;  // the wildcard socket is never pinned
        EXPECT_EQ(intOpt(fd->get(), SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(intOpt(fd->get(), SOL_SOCKET, SO_BROADCAST), 1);
    }
}

TEST(ListenUDPBound, SpecificAddressPinnedToItsAdapter) {
    const int lo = int(if_nametoindex("lo"));
    auto fd = listenUDPBound("127.0.0.1", 0, lo);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    EXPECT_EQ(localAddr(fd->get()).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(boundDevice(fd->get()), "lo");
    // The kernel takes and reports this option in network byte order, so index 1 reads back as
    // 16777216 on a little-endian machine.
    EXPECT_EQ(intOpt(fd->get(), IPPROTO_IP, IP_UNICAST_IF), int(htonl(uint32_t(lo))));

    auto unpinned = listenUDPBound("::ffff:127.0.0.1", 0, 0);
    ASSERT_TRUE(unpinned.ok());
    EXPECT_EQ(localAddr(unpinned->get()).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(boundDevice(unpinned->get()), "");
}

TEST(ListenUDPBound, AdapterAndWildcardShareAPortButAForeignHolderBlocks) {
    auto wild = listenUDPBound("", 0, 0);
    ASSERT_TRUE(wild.ok());
    const uint16_t port = ntohs(localAddr(wild->get()).sin_port);
    auto specific = listenUDPBound("127.0.0.1", port, int(if_nametoindex("lo")));
    EXPECT_TRUE(specific.ok()) << specific.error().text();

    // A program holding a port without address reuse keeps it.
    UniqueFd holder(socket(AF_INET, SOCK_DGRAM, 0));
    // sin_port stays 0, so the kernel picks a free port, which is read back below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const uint16_t held = ntohs(localAddr(holder.get()).sin_port);
    auto blocked = listenUDPBound("127.0.0.1", held, 0);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().text(),
              "listen udp 127.0.0.1:" + std::to_string(held) + ": bind: address already in use");
    EXPECT_EQ(blocked.error().sysCode(), EADDRINUSE);
}

TEST(UniqueFd, ClosesAndMoves) {
    int raw = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    {
        // The moved-from object must test false, or both destructors would close the same
        // descriptor.
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
    }
    // raw still holds the number after the scope closed it. Nothing may open a descriptor before
    // this probe, since the kernel would hand out the same number again.
    errno = 0;
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}
