// The addresses the assistance relay refuses to connect to.
#include "assist/relay_target.hpp"

#include <gtest/gtest.h>

namespace {

using velmio::refusedRelayTarget;
using velmio::ServerAddress;

// refusedRelayTarget returns a reason, or an empty string when the address is allowed.
TEST(RelayTarget, RefusesAddressesThatAreNotAWorkstation) {
    // Each entry pairs an address of the server with its broadcast address. The second has no
    // broadcast, which must not block its neighbour 10.1.0.6.
    const std::vector<ServerAddress> server = {{"192.168.10.1", "192.168.10.255"}, {"10.1.0.5", ""}};
    struct Case {
        const char* ip;
        bool refused;
    };
    // Text that isn't IPv4, IPv6 and the empty string included, is refused rather than let
    // through.
    const Case cases[] = {
        {"192.168.10.42", false}, {"10.1.0.6", false},     {"8.8.8.8", false},
        {"127.0.0.1", true},      {"127.5.6.7", true},     {"0.0.0.0", true},
        {"0.1.2.3", true},        {"224.0.0.251", true},   {"239.255.255.250", true},
        {"255.255.255.255", true}, {"192.168.10.255", true}, {"192.168.10.1", true},
        {"10.1.0.5", true},       {"not-an-ip", true},     {"::1", true},
        {"", true},
    };
    for (const Case& c : cases) EXPECT_EQ(!refusedRelayTarget(c.ip, server).empty(), c.refused) << c.ip;
}

}  // namespace
