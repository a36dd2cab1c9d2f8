// Option walking, architecture detection and request acceptance.
#include "dhcp_request_builder.hpp"
#include "netboot/dhcp_packet.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmio::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Options are code, length, value, except for the one-byte pad 0 and end 255. In the row with
// length 9 and only two bytes left, the walk stops there but keeps option 53, which it had already
// read. A cut-off option thus never appears with a partial value.
TEST(DHCPOptions, Walk) {
    struct Case {
        const char* name;
        Bytes raw;
        DHCPOptions want;
    };
    const std::vector<Case> cases = {
        {"pads skipped, end stops", {0, 0, 53, 1, 1, 255, 60, 1, 'x'}, {{53, {1}}}},
        {"no end marker", {53, 1, 3, 97, 2, 0, 1}, {{53, {3}}, {97, {0, 1}}}},
        {"later value replaces earlier", {60, 1, 'a', 60, 2, 'b', 'c'}, {{60, {'b', 'c'}}}},
        {"value past the end stops the walk", {53, 1, 1, 60, 9, 'P', 'X'}, {{53, {1}}}},
        {"length byte missing", {53, 1, 1, 60}, {{53, {1}}}},
        {"zero-length value kept", {97, 0, 53, 1, 1}, {{97, {}}, {53, {1}}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDHCPOptions(c.raw), c.want) << c.name;
    }
}

// The sources are tried in order: the first two bytes of option 93, then the five digits after
// "Arch:" in option 60, then 0. Option 93 is big-endian, so {1, 2} is 1 * 256 + 2 = 258. A single
// byte is too short and falls through to option 60.
TEST(DHCPOptions, ClientArchitecture) {
    struct Case {
        const char* name;
        DHCPOptions opts;
        int arch;
        const char* bootFile;
        const char* label;
    };
    // Copies the characters without a terminator, as option values carry their own length.
    auto vc = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const std::vector<Case> cases = {
        {"option 93 x64", {{93, {0, 7}}, {60, vc("PXEClient:Arch:00000:UNDI:002001")}}, 7, "bootx64.efi", "UEFI 64-bit"},
        {"option 93 BIOS", {{93, {0, 0}}}, 0, "lpxelinux.0", "Legacy BIOS"},
        {"option 93 ia32", {{93, {0, 6}}}, 6, "bootia32.efi", "UEFI 32-bit"},
        {"option 93 ARM64 is any other", {{93, {0, 11}}}, 11, "bootx64.efi", "UEFI 64-bit"},
        {"option 93 list takes the first", {{93, {0, 9, 0, 6}}}, 9, "bootx64.efi", "UEFI 64-bit"},
        {"option 93 big-endian", {{93, {1, 2}}}, 258, "bootx64.efi", "UEFI 64-bit"},
        {"one-byte 93 falls back to Arch:", {{93, {6}}, {60, vc("PXEClient:Arch:00006:UNDI:003000")}}, 6,
         "bootia32.efi", "UEFI 32-bit"},
        {"Arch: digits of OVMF", {{60, vc("PXEClient:Arch:00007:UNDI:003000")}}, 7, "bootx64.efi", "UEFI 64-bit"},
        {"Arch: digits of SeaBIOS", {{60, vc("PXEClient:Arch:00000:UNDI:002001")}}, 0, "lpxelinux.0", "Legacy BIOS"},
        {"exactly five digits at the end", {{60, vc("PXEClient:Arch:00006")}}, 6, "bootia32.efi", "UEFI 32-bit"},
        {"bare PXEClient", {{60, vc("PXEClient")}}, 0, "lpxelinux.0", "Legacy BIOS"},
        {"fewer than five characters", {{60, vc("PXEClient:Arch:0007")}}, 0, "lpxelinux.0", "Legacy BIOS"},
        {"not a number", {{60, vc("PXEClient:Arch:0x007:UNDI")}}, 0, "lpxelinux.0", "Legacy BIOS"},
        {"no option at all", {}, 0, "lpxelinux.0", "Legacy BIOS"},
    };
    for (const auto& c : cases) {
        int arch = detectClientArch(c.opts);
        EXPECT_EQ(arch, c.arch) << c.name;
        // Only 0 and 6 have boot files of their own. Other numbers, even ones like 258, get
        // bootx64.efi, so an unfamiliar architecture still receives a file.
        PXEArchChoice choice = archChoiceFor(arch);
        EXPECT_EQ(choice.bootFile, c.bootFile) << c.name;
        EXPECT_EQ(choice.label, c.label) << c.name;
    }
}

TEST(DHCPRequest, AcceptsPXEFirmware) {
    auto b = DHCPRequestBuilder::uefiDiscover();
    // Seventeen bytes, to show that option 97 comes through parsing at its full length.
    b.opt(97, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    auto req = parsePXERequest(b.build());
    ASSERT_TRUE(req);
    EXPECT_EQ(req->messageType, 1);
    EXPECT_EQ(req->mac, "52:54:00:12:34:56");
    EXPECT_EQ(req->xid, 0x1234abcdu);
    EXPECT_TRUE(req->broadcastFlag());
    EXPECT_EQ(req->options.at(97).size(), 17u);
    // The key joins the MAC, the xid in hex and the port the request came in on, so the same
    // request on 67 and on 4011 gives two different keys.
    EXPECT_EQ(dhcpDuplicateKey(*req, 67), "52:54:00:12:34:56-1234abcd-1-67");

    DHCPRequestBuilder small = DHCPRequestBuilder::uefiDiscover();
    // Only the first hlen bytes of the hardware address form the MAC, so a length of 1 leaves
    // "52". The short xid 0xab checks that the key pads it to eight hex digits.
    small.hlen = 1;
    small.xid = 0xab;
    auto one = parsePXERequest(small.build());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->mac, "52");
    EXPECT_EQ(dhcpDuplicateKey(*one, 4011), "52-000000ab-1-4011");
}

TEST(DHCPRequest, RejectsEverythingElse) {
    struct Case {
        const char* name;
        // Changes one aspect of a request that is otherwise accepted, so a rejection can be traced
        // to that aspect.
        std::function<void(DHCPRequestBuilder&)> change;
    };
    const std::vector<Case> cases = {
        {"a reply", [](auto& b) { b.op = 2; }},
        {"hlen 0", [](auto& b) { b.hlen = 0; }},
        {"hlen 17", [](auto& b) { b.hlen = 17; }},
        {"no magic cookie", [](auto& b) { b.cookie = false; }},
        {"no message type", [](auto& b) { b.options = {{60, {'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't'}}}; }},
        {"empty message type", [](auto& b) { b.options[0].second.clear(); }},
        {"plain DHCP client", [](auto& b) { b.options = {{53, {1}}, {60, {'M', 'S', 'F', 'T', ' ', '5', '.', '0'}}}; }},
        {"UEFI HTTP client", [](auto& b) { b.options = {{53, {1}}, {60, {'H', 'T', 'T', 'P', 'C', 'l', 'i', 'e', 'n', 't'}}}; }},
        {"no vendor class", [](auto& b) { b.options = {{53, {1}}}; }},
        {"cut PXEClient", [](auto& b) { b.options = {{53, {1}}, {60, {'P', 'X', 'E'}}}; }},
    };
    for (const auto& c : cases) {
        // A fresh builder for each case, so that no change carries over to the next.
        auto b = DHCPRequestBuilder::uefiDiscover();
        c.change(b);
        EXPECT_FALSE(parsePXERequest(b.build())) << c.name;
    }
    auto shortOne = DHCPRequestBuilder::uefiDiscover().build();
    // One byte short of 240, which is the 236-byte fixed header plus the 4-byte magic cookie;
    // nothing below that can hold options.
    shortOne.resize(239);
    EXPECT_FALSE(parsePXERequest(shortOne));
}

// DISCOVER (1) gets an OFFER (2) on either port. REQUEST (3) and INFORM (8) get an ACK (5): on
// 4011 whatever option 54 says, but on 67 only when it holds exactly this server's four bytes. On
// 67 the client may be talking to another DHCP server, so silence is the right reply there.
TEST(DHCPRequest, ReplyType) {
    const IPv4Bytes server{10, 0, 1, 1};
    struct Case {
        const char* name;
        uint8_t type;
        // nullopt leaves option 54 out of the request, which differs from sending it with a wrong
        // value.
        std::optional<Bytes> serverID;
        bool pxePort;
        // nullopt means that no reply is sent.
        std::optional<uint8_t> want;
    };
    const std::vector<Case> cases = {
        {"DISCOVER on 67", 1, std::nullopt, false, 2},
        {"DISCOVER on 4011", 1, std::nullopt, true, 2},
        {"REQUEST on 67 naming this server", 3, Bytes{10, 0, 1, 1}, false, 5},
        {"INFORM on 67 naming this server", 8, Bytes{10, 0, 1, 1}, false, 5},
        {"REQUEST on 67 naming another server", 3, Bytes{10, 0, 1, 254}, false, std::nullopt},
        {"REQUEST on 67 without option 54", 3, std::nullopt, false, std::nullopt},
        {"REQUEST on 67 with a 5-byte option 54", 3, Bytes{10, 0, 1, 1, 0}, false, std::nullopt},
        {"REQUEST on 4011 naming nobody", 3, std::nullopt, true, 5},
        {"INFORM on 4011", 8, Bytes{9, 9, 9, 9}, true, 5},
        {"RELEASE", 7, std::nullopt, true, std::nullopt},
        {"DECLINE on 67", 4, Bytes{10, 0, 1, 1}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        DHCPRequestBuilder b;
        // Option 60 is there so that parsePXERequest accepts the packet. RELEASE and DECLINE parse
        // as well; it is proxyReplyType that then leaves them unanswered.
        b.opt(53, {c.type}).optText(60, "PXEClient");
        if (c.serverID) b.opt(54, *c.serverID);
        auto req = parsePXERequest(b.build());
        ASSERT_TRUE(req) << c.name;
        EXPECT_EQ(proxyReplyType(*req, c.pxePort, server), c.want) << c.name;
    }
}

}  // namespace
}  // namespace velmio::testing
