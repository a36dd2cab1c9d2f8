/*
 * Checks Wake-on-LAN in three steps: building the packet from a MAC address, working out the
 * broadcast destinations from a list of interfaces, and sending. The interface list is made up by
 * the test, so the results do not depend on the machine's network. Sending goes to a UDP peer on
 * loopback, which lets the test count the packets and compare their bytes.
 */
#include "assist/wol.hpp"

#include "../loopback_peer.hpp"

#include <gtest/gtest.h>

using namespace velmio;

namespace {

// Six bytes of 0xFF, then the MAC 16 times: 6 + 16 * 6 = 102 bytes. The second copy, for example,
// starts at index 12.
WOLPacket expectedPacket(std::array<uint8_t, 6> mac) {
    WOLPacket p{};
    for (int i = 0; i < 6; ++i) p[i] = 0xFF;
    for (int rep = 0; rep < 16; ++rep)
        for (int i = 0; i < 6; ++i) p[6 + rep * 6 + i] = mac[i];
    return p;
}

ScannedInterface scannedIf(std::string name, bool up, bool loopback, std::vector<ScannedAddress> addrs) {
    ScannedInterface i;
    i.name = std::move(name);
    i.up = up;
    i.loopback = loopback;
    i.addrs = std::move(addrs);
    return i;
}

ScannedAddress v4(std::vector<uint8_t> ip, std::vector<uint8_t> mask) { return {std::move(ip), std::move(mask)}; }

}  // namespace

TEST(WakeOnLAN, MagicPacketForEveryAcceptedMACForm) {
    const auto want = expectedPacket({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    // The last form has blanks around it and a one-digit group, which reads as 0x00.
    for (const char* mac : {"00:11:22:33:44:55", "00-11-22-33-44-55", " 0:11:22:33:44:55 "}) {
        auto p = buildWOLPacket(mac);
        ASSERT_TRUE(p.ok()) << mac << ": " << p.error().text();
        EXPECT_EQ(*p, want) << mac;
    }
    auto p = buildWOLPacket("aa:bb:cc:dd:ee:ff");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, expectedPacket({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    static_assert(sizeof(WOLPacket) == 102);
}

TEST(WakeOnLAN, RejectedMACsNameTheTextReceived) {
    // The all-zero and all-FF addresses are well formed but still refused.
    for (const char* mac : {"", "zz", "00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF", "0011.2233.4455", "00:11:22:33:44:55:66"}) {
        auto p = buildWOLPacket(mac);
        ASSERT_FALSE(p.ok()) << mac;
        EXPECT_EQ(p.error().text(), std::string("indirizzo MAC non valido: ") + mac);
    }
    // Fails before any interface is read or socket opened.
    EXPECT_EQ(SendWakeOnLAN("nessuno").text(), "indirizzo MAC non valido: nessuno");
}

TEST(WakeOnLAN, DestinationsAreTheLimitedThenEachDirectedBroadcast) {
    const std::vector<uint8_t> v6(16, 0x20);
    const std::vector<uint8_t> v6mask(16, 0xFF);
    // An IPv4 address in its 16-byte mapped form, 172.16.3.9.
    std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 16, 3, 9};
    std::vector<ScannedInterface> list = {
        scannedIf("lo", true, true, {v4({127, 0, 0, 1}, {255, 0, 0, 0})}),
        scannedIf("eth0", true, false, {v4({192, 168, 10, 5}, {255, 255, 255, 0}), v4(v6, v6mask)}),
        scannedIf("eth1", false, false, {v4({10, 1, 0, 1}, {255, 255, 0, 0})}),
        scannedIf("eth2", true, false,
              {v4({10, 2, 0, 1}, {255, 255, 0, 0}), v4({10, 3, 7, 1}, {255, 255, 252, 0}),
               v4(mapped, {255, 255, 0, 0}), v4(mapped, v6mask), v4({10, 2, 0, 9}, {255, 255, 0, 0})}),
        scannedIf("eth3", true, false, {v4({10, 9, 9, 9}, {})}),
    };
    EXPECT_EQ(wolDestinations(list), (std::vector<std::string>{
                                         "255.255.255.255:9", "192.168.10.255:9", "10.2.255.255:9", "10.3.7.255:9",
                                         "172.16.255.255:9", "10.2.255.255:9"}));
    EXPECT_EQ(wolDestinations({}), std::vector<std::string>{"255.255.255.255:9"});
}

TEST(WakeOnLAN, SendsOnePacketPerDestinationAndFailsOnlyWhenNoneWorked) {
    velmio::loopback::PeerUDP rx;
    const std::string dest = "127.0.0.1:" + std::to_string(rx.port());

    const auto packet = *buildWOLPacket("00:11:22:33:44:55");
    // The bad destination comes first to show that a failure neither stops the rest nor becomes
    // the result.
    EXPECT_FALSE(sendWOLPacket(packet, {"nonsense", dest, dest}));
    for (int i = 0; i < 2; ++i) {
        auto got = rx.receive(std::chrono::milliseconds(2000));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::string(packet.begin(), packet.end()));
    }
    EXPECT_FALSE(rx.receive(std::chrono::milliseconds(100)));  // exactly one packet per destination

    // Every destination failing: the last error is returned.
    EXPECT_EQ(sendWOLPacket(packet, {"first", "1.2.3.4:99999"}).text(), "destinazione non valida: 1.2.3.4:99999");
}
