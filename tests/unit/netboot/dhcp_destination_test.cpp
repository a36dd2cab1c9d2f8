// Where a ProxyDHCP reply goes, for every kind of request.
#include "netboot/dhcp_destination.hpp"

#include <gtest/gtest.h>

namespace velmio::testing {
namespace {

using T = ReplyTarget;
// All zeros stands for an address that is not set, both in the request fields and as the sender of
// a client that has none yet.
constexpr IPv4Bytes kNone{0, 0, 0, 0};
// The limited broadcast address. As a sender it counts as unusable, just like 0.0.0.0.
constexpr IPv4Bytes kAll{255, 255, 255, 255};
constexpr IPv4Bytes kClient{10, 1, 1, 50};
constexpr IPv4Bytes kRelay{10, 2, 0, 1};

// The rows pin an order of choice. A relay's giaddr wins over everything; then, on 4011, a usable
// sender gets the reply at its own address and port. Next comes unicast to ciaddr, which on 67
// requires the broadcast flag to be clear. What remains is broadcast.
TEST(ProxyReplyTargets, Table) {
    struct Case {
        const char* what;
        IPv4Bytes ciaddr, giaddr;
        bool broadcastFlag, onPXEPort;
        IPv4Bytes sender;
        uint16_t senderPort;
        const char* adapterBroadcast;
        std::vector<ReplyTarget> want;
    } cases[] = {
        {"relay agent, on 67: to giaddr, port 67", kNone, kRelay, true, false, kRelay, 67, "10.1.1.255",
         {T{kRelay, 67}}},
        {"relay agent wins over a usable sender on 4011", kClient, kRelay, false, true, kClient, 4011, "10.1.1.255",
         {T{kRelay, 67}}},
        {"4011 from a client with an address: back to its address and port", kClient, kNone, false, true, kClient,
         4011, "10.1.1.255", {T{kClient, 4011}}},
        {"4011 answers the sender even when ciaddr names another address", IPv4Bytes{10, 1, 1, 9}, kNone, false,
         true, kClient, 1234, "10.1.1.255", {T{kClient, 1234}}},
        {"DISCOVER from 0.0.0.0: directed then limited broadcast", kNone, kNone, true, false, kNone, 68,
         "10.1.1.255", {T{{10, 1, 1, 255}, 68}, T{kAll, 68}}},
        {"no ciaddr, no flag: still broadcast", kNone, kNone, false, false, kNone, 68, "10.1.1.255",
         {T{{10, 1, 1, 255}, 68}, T{kAll, 68}}},
        {"4011 from 0.0.0.0: broadcast", kNone, kNone, false, true, kNone, 68, "10.1.1.255",
         {T{{10, 1, 1, 255}, 68}, T{kAll, 68}}},
        {"4011 from 255.255.255.255 with ciaddr: unicast to ciaddr, sender's port", kClient, kNone, false, true,
         kAll, 4011, "10.1.1.255", {T{kClient, 4011}}},
        {"4011 with sender port 0: ciaddr at the client port", kClient, kNone, false, true, kNone, 0, "10.1.1.255",
         {T{kClient, 68}}},
        {"adapter without a directed broadcast (/32): limited only", kNone, kNone, true, false, kNone, 68,
         "255.255.255.255", {T{kAll, 68}}},
        {"broadcast address unreadable: limited only", kNone, kNone, true, false, kNone, 68, "", {T{kAll, 68}}},
        {"ciaddr with the broadcast flag on 67: broadcast", kClient, kNone, true, false, kClient, 68, "10.1.1.255",
         {T{{10, 1, 1, 255}, 68}, T{kAll, 68}}},
        {"ciaddr without the flag on 67: unicast to ciaddr at the client port", kClient, kNone, false, false,
         kClient, 5000, "10.1.1.255", {T{kClient, 68}}},
    };
    for (const auto& c : cases) {
        PXERequest req;
        req.ciaddr = c.ciaddr;
        req.giaddr = c.giaddr;
        // The top bit of the 16-bit flags field is the DHCP broadcast flag.
        req.flags = c.broadcastFlag ? 0x8000 : 0;
        EXPECT_EQ(proxyReplyTargets(req, c.onPXEPort, c.sender, c.senderPort, c.adapterBroadcast), c.want)
            << c.what;
    }
}

TEST(ProxyReplyTargets, PortsFollowTheServerPorts) {
    PXERequest relayed;
    relayed.giaddr = kRelay;
    // The first number is the server port, used towards relays, and the second the client port,
    // used for broadcasts. The sender ports 67 and 68 passed below must not show up in the
    // targets.
    const ReplyPorts moved{1067, 1068};
    EXPECT_EQ(proxyReplyTargets(relayed, false, kRelay, 67, "", moved), (std::vector<T>{T{kRelay, 1067}}));
    // A default request has no addresses and no flag, so it falls through to broadcast; with no
    // adapter broadcast given, only the limited one is left.
    PXERequest bare;
    EXPECT_EQ(proxyReplyTargets(bare, false, kNone, 68, "", moved), (std::vector<T>{T{kAll, 1068}}));
}

}  // namespace
}  // namespace velmio::testing
