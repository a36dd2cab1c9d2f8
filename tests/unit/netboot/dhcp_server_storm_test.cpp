// A boot storm against the server on the runtime: every workstation is
// answered and recorded, and Stop leaves no socket answering. Runs in a
// private network namespace with one veth adapter; no timing is asserted
// (the deadline only bounds a broken run).
#include "../own_netns.hpp"
#include "dhcp_request_builder.hpp"
#include "netboot/proxydhcp_server.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace velmio::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kServerIP = "10.77.0.1";

class ProxyDHCPStorm : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp at once, so no adapter is created outside a private namespace,
        // and the test body does not run.
        if (!enterOwnNetworkNamespace()) GTEST_SKIP() << "needs root for a private network namespace";
        // The runtime's threads keep the namespace they started in: when an
        // earlier test of this process started them, they would list the
        // machine's adapters, not this namespace's (ctest runs each test in
        // a process of its own).
        if (threadsOutsideThisNamespace())
            GTEST_SKIP() << "the runtime started in another network namespace; run this test on its own";
        // The commands are joined with &&, so one failing step makes the result non-zero. The
        // address has to stay equal to kServerIP, which the client sockets bind to.
        if (std::system("ip link add vlmst0 type veth peer name vlmst1 && ip addr add 10.77.0.1/16 dev vlmst0 && "
                        "ip link set vlmst0 up && ip link set vlmst1 up") != 0)
            GTEST_SKIP() << "no veth adapter";
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/velmio-dhcpstorm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (const char* rel : {"boot/vmlinuz", "boot/initrd.img", "live/filesystem.squashfs", "lpxelinux.0",
                                "ldlinux.c32", "bootx64.efi"}) {
            fs::path p = fs::path(dir) / "pxeroot" / rel;
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        }
        auto s = Store::NewStore(dir);
        ASSERT_TRUE(s.ok()) << s.error().text();
        store = *s;
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when dir may still be empty.
        if (!dir.empty()) fs::remove_all(dir);
    }

    static bool threadsOutsideThisNamespace() {
        std::error_code ec;
        // Each ns/net link reads as a name with an inode number, such as net:[4026531840], so
        // equal targets mean the same namespace. A thread whose link cannot be read, for instance
        // because it has just ended, is passed over.
        fs::path mine = fs::read_symlink("/proc/thread-self/ns/net", ec);
        for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
            fs::path theirs = fs::read_symlink(t.path() / "ns/net", ec);
            if (!ec && theirs != mine) return true;
        }
        return false;
    }

    // A UDP socket on the server's address, as a workstation that already
    // holds an address sends from.
    static int clientSocket() {
        // Non-blocking, so that the test's receive loop ends when the queue is empty instead of
        // waiting there. The port stays 0, which gives each socket its own ephemeral port on the
        // shared address.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, kServerIP, &sa.sin_addr);
        int buf = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return fd;
    }

    static std::vector<uint8_t> request(int n) {
        auto b = DHCPRequestBuilder();
        // The transaction id carries the workstation number, and the test gets it back from the
        // reply by subtracting the same base: workstation 5 sends 0x70000005.
        b.xid = 0x70000000u + uint32_t(n);
        b.flags = 0;
        b.ciaddr = {10, 77, 0, 1};
        // The last two bytes hold n, so every workstation has its own MAC: 1999 is 0x07cf and ends
        // in 07:cf. Numbers from 65536 on would repeat earlier addresses.
        b.chaddr = {0x52, 0x54, 0x00, 0x7e, uint8_t(n >> 8), uint8_t(n)};
        b.opt(53, {3}).optText(60, "PXEClient:Arch:00007:UNDI:003016").opt(93, {0, 7});
        return b.build();
    }

    static void sendTo4011(int fd, const std::vector<uint8_t>& d) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4011);
        inet_pton(AF_INET, kServerIP, &to.sin_addr);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    std::string dir;
    std::shared_ptr<Store> store;
};

TEST_F(ProxyDHCPStorm, EveryWorkstationIsAnsweredAndRecordedAndStopSilencesTheServer) {
    constexpr int kWorkstations = 2000;
    // Caps the requests in flight, so a new one goes out only when an earlier one has been
    // answered.
    constexpr int kOutstanding = 128;
    ProxyDHCPServer server(store);
    // Start returns an error that tests true on failure, so false means the server started.
    ASSERT_FALSE(server.Start());
    ProxyDHCPStatus st = server.Status();
    ASSERT_TRUE(st.port67Active && st.port4011Active) << st.lastErr;

    std::vector<int> socks;
    for (int i = 0; i < 4; ++i) socks.push_back(clientSocket());
    std::map<int, Clock::time_point> pending;  // workstation -> last send
    int next = 0, answered = 0;
    std::vector<bool> done(kWorkstations);
    const auto deadline = Clock::now() + 60s;
    // Each round tops up the requests in flight, resends the overdue ones, waits briefly for
    // replies and then drains all four sockets.
    while (answered < kWorkstations && Clock::now() < deadline) {
        while (next < kWorkstations && int(pending.size()) < kOutstanding) {
            sendTo4011(socks[next % socks.size()], request(next));
            pending[next++] = Clock::now();
        }
        // A request whose answer went missing is retransmitted, as firmware does.
        for (auto& [n, at] : pending) {
            // Only the stored time changes here, so the map can be modified while it is iterated.
            // The same n % 4 picks the socket again, and the retransmission leaves from the
            // original port.
            if (Clock::now() - at > 1s) {
                sendTo4011(socks[n % socks.size()], request(n));
                at = Clock::now();
            }
        }
        std::vector<pollfd> pfds;
        for (int fd : socks) pfds.push_back({fd, POLLIN, 0});
        // The 50 ms limit brings the loop back to the retransmission and deadline checks even when
        // no reply arrives.
        poll(pfds.data(), pfds.size(), 50);
        for (int fd : socks) {
            uint8_t buf[1500];
            ssize_t len;
            while ((len = recv(fd, buf, sizeof buf, 0)) > 0) {
                // Also keeps the fixed offsets read below, up to byte 242, inside the received
                // data.
                ASSERT_GE(len, 300);
                uint32_t xid = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
                // The subtraction is unsigned, so an id just below the base, 0x6fffffff, turns
                // into -1. The range check then rejects strays on either side before n indexes
                // done.
                int n = int(xid - 0x70000000u);
                ASSERT_TRUE(n >= 0 && n < kWorkstations) << xid;
                EXPECT_EQ(buf[0], 2);  // BOOTREPLY
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 108)), "bootx64.efi");
                EXPECT_EQ(std::vector<uint8_t>(buf + 20, buf + 24), (std::vector<uint8_t>{10, 77, 0, 1}));
                EXPECT_EQ(std::vector<uint8_t>(buf + 240, buf + 243), (std::vector<uint8_t>{53, 1, 5}));  // ACK
                // A retransmitted request can be answered twice; only the first reply counts,
                // otherwise answered would reach the total too early.
                if (!done[n]) {
                    done[n] = true;
                    ++answered;
                    pending.erase(n);
                }
            }
        }
    }
    ASSERT_EQ(answered, kWorkstations);

    server.Stop();
    // Nothing answers once Stop has returned.
    sendTo4011(socks[0], request(kWorkstations + 1));
    pollfd pfd{socks[0], POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 300), 0);

    // The second store is opened on the same directory and sees what was written there, not the
    // first store's memory, so pending records have to be flushed first.
    server.FlushRecords();
    for (int fd : socks) ::close(fd);
    auto reread = Store::NewStore(dir);
    ASSERT_TRUE(reread.ok());
    persistedData data = (*reread)->Snapshot();
    EXPECT_EQ(data.Clients.size(), size_t(kWorkstations));
    for (const auto& [mac, c] : data.Clients) {
        // Retransmissions may be counted as well, so only a lower bound is checked.
        EXPECT_GE(c->BootCount, 1) << mac;
        EXPECT_EQ(c->LastArch, "UEFI 64-bit") << mac;
        EXPECT_EQ(c->LastIP, kServerIP) << mac;
    }
}

}  // namespace
}  // namespace velmio::testing
