/*
 * Checks how interfaces are classed as virtual, how broadcast addresses are derived, and how
 * scanned interfaces become sorted adapter records from which those serving a client are chosen.
 * Nearly all input is built by hand, so results do not depend on the machine's network; the last
 * test alone reads the real system and checks only general properties. Lists are mostly compared
 * as plain addresses or names, which covers both the choice and its order. The tests share only
 * constants and stateless helpers, so they can run in any order.
 */
#include "netboot/adapter_scan.hpp"
#include "netboot/adapters.hpp"
#include "platform/json_text.hpp"

#include <gtest/gtest.h>


using namespace velmio;

namespace {

const std::vector<uint8_t> kMAC{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const std::vector<uint8_t> k24{255, 255, 255, 0};

// Leaves MAC, broadcast address and index at their defaults, as the tests using it check only
// names and addresses. The prefix text is not derived from ip, so callers must keep the two
// consistent.
NetAdapterInfo adapter(std::string name, std::string ip, std::string cidr, bool virt = false) {
    NetAdapterInfo a;
    a.Name = std::move(name);
    a.IP = std::move(ip);
    a.CIDR = std::move(cidr);
    a.Virtual = virt;
    return a;
}

// Keeps order and duplicates, so comparing the result also checks the sequence of records.
std::vector<std::string> ips(const std::vector<NetAdapterInfo>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.IP);
    return out;
}

std::string dotted(const IPv4Bytes& b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

TEST(IsLikelyVirtualInterface, Rules) {
    struct Case {
        const char* what;
        // The table fills this in the order name, hardware address, point-to-point flag, broadcast
        // flag.
        InterfaceTraits iface;
        std::vector<uint8_t> mask;
        bool virt;
    };
    const std::vector<Case> cases = {
        {"physical ethernet", {"Ethernet 2", kMAC, false, true}, k24, false},
        {"hyper-v switch by name", {"vEthernet (Default Switch)", kMAC, false, true}, k24, true},
        {"virtualbox by name", {"VirtualBox Host-Only Network", kMAC, false, true}, k24, true},
        {"linux hypervisor bridge", {"vboxnet0", kMAC, false, true}, k24, true},
        {"docker bridge", {"docker0", kMAC, false, true}, k24, true},
        {"tap adapter", {"TAP-Windows Adapter V9", kMAC, false, true}, k24, true},
        {"ordinary linux names", {"enp3s0", kMAC, false, true}, k24, false},
        {"wi-fi", {"Wi-Fi", kMAC, false, true}, k24, false},
        {"no hardware address", {"eth0", {}, false, true}, k24, true},
        {"short hardware address", {"eth0", {1, 2, 3, 4}, false, true}, k24, true},
        {"point to point", {"eth0", kMAC, true, true}, k24, true},
        {"no broadcast flag", {"eth0", kMAC, false, false}, k24, true},
        {"/31 host route", {"eth0", kMAC, false, true}, {255, 255, 255, 254}, true},
        {"/32 host route", {"eth0", kMAC, false, true}, {255, 255, 255, 255}, true},
        {"/30 is a subnet", {"eth0", kMAC, false, true}, {255, 255, 255, 252}, false},
        {"non-contiguous mask is not a host route", {"eth0", kMAC, false, true}, {255, 255, 255, 253}, false},
        {"16-byte mask skips the host-route rule", {"eth0", kMAC, false, true}, std::vector<uint8_t>(16, 0xff), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLikelyVirtualInterface(c.iface, c.mask), c.virt) << c.what;
}

TEST(ComputeBroadcastIPv4, Table) {
    struct Case {
        std::vector<uint8_t> addr, mask;
        const char* want;
    };
    const std::vector<Case> cases = {
        {{192, 168, 1, 5}, k24, "192.168.1.255"},
        {{10, 1, 2, 3}, {255, 0, 0, 0}, "10.255.255.255"},
        {{10, 0, 0, 9}, {255, 255, 255, 255}, "255.255.255.255"},  // /32: result equals the address
        {{10, 0, 0, 0}, {255, 255, 255, 254}, "10.0.0.1"},         // /31, lower end
        {{10, 0, 0, 1}, {255, 255, 255, 254}, "255.255.255.255"},  // /31, upper end
        {{10, 0, 0, 1}, {0, 0, 0, 0}, "255.255.255.255"},
        {{10, 0, 0, 1}, {255, 255}, "255.255.255.255"},  // wrong mask length
        {{}, k24, "255.255.255.255"},
    };
    for (const auto& c : cases) EXPECT_EQ(dotted(computeBroadcastIPv4(c.addr, c.mask)), c.want);
}

TEST(AdaptersFromInterfaces, FiltersAndOrders) {
    // Builds an interface that passes every filter: up, with broadcast and a full hardware
    // address. Cases then switch off what they test.
    auto iface = [](std::string name, int64_t idx, std::vector<ScannedAddress> addrs) {
        ScannedInterface i;
        i.name = std::move(name);
        i.index = idx;
        i.up = i.broadcast = true;
        i.hardwareAddr = kMAC;
        i.addrs = std::move(addrs);
        return i;
    };
    std::vector<uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 172, mapped[13] = 16, mapped[14] = 0, mapped[15] = 9;
    std::vector<uint8_t> mask128(16, 0xff);
    mask128[14] = 0xff, mask128[15] = 0;  // last four bytes: /24

    std::vector<ScannedInterface> in;
    in.push_back(iface("Wi-Fi", 3, {{{192, 168, 1, 20}, k24}}));
    in.push_back(iface("VirtualBox Host-Only Network", 9, {{{192, 168, 56, 1}, k24}}));
    in.push_back(iface("Ethernet", 2,
                       {{{10, 0, 0, 2}, {255, 0, 0, 0}},
                        {{169, 254, 3, 4}, {255, 255, 0, 0}},       // link-local: skipped
                        {{127, 0, 0, 2}, {255, 0, 0, 0}},           // loopback range: skipped
                        {{10, 0, 0, 3}, {}},                        // no mask: skipped
                        {std::vector<uint8_t>(16, 0x20), mask128},  // plain IPv6: skipped
                        {{10, 1, 0, 1}, {255, 0, 255, 0}}}));       // second address, odd mask
    in.push_back(iface("ppp0", 7, {{{100, 64, 0, 5}, {255, 255, 255, 255}}}));
    in.back().hardwareAddr.clear();
    in.back().pointToPoint = true;
    in.back().broadcast = false;
    in.push_back(iface("Mapped", 5, {{mapped, mask128}}));
    // This interface and lo below carry ordinary private addresses, so only their flags can keep
    // them out.
    ScannedInterface down = iface("Down", 4, {{{192, 168, 7, 1}, k24}});
    down.up = false;
    in.push_back(down);
    ScannedInterface lo = iface("lo", 1, {{{10, 9, 9, 9}, k24}});
    lo.loopback = true;
    in.push_back(lo);

    auto out = adaptersFromInterfaces(in);
    std::vector<std::string> names;
    for (const auto& a : out) names.push_back(a.Name + " " + a.IP);
    // Physical adapters come before virtual ones, each group sorted by name. VirtualBox would
    // precede Wi-Fi by name alone but is virtual. Names compare by byte, so its capital V sorts
    // before the small p of ppp0.
    EXPECT_EQ(names, (std::vector<std::string>{"Ethernet 10.0.0.2", "Ethernet 10.1.0.1", "Mapped 172.16.0.9",
                                               "Wi-Fi 192.168.1.20", "VirtualBox Host-Only Network 192.168.56.1",
                                               "ppp0 100.64.0.5"}));
    ASSERT_EQ(out.size(), 6u);
    // Two addresses of one adapter: two records with the same identity.
    EXPECT_EQ(out[0].MAC, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(out[1].MAC, out[0].MAC);
    EXPECT_EQ(out[1].IfIndex, 2);
    EXPECT_EQ(out[0].CIDR, "10.0.0.2/8");
    EXPECT_EQ(out[0].BroadcastIP, "10.255.255.255");
    EXPECT_EQ(out[1].CIDR, "10.1.0.1/ff00ff00");
    EXPECT_EQ(out[2].CIDR, "172.16.0.9/24");
    // The /32 point-to-point link without a hardware address.
    EXPECT_TRUE(out[5].Virtual);
    EXPECT_EQ(out[5].MAC, "");
    EXPECT_EQ(out[5].BroadcastIP, "255.255.255.255");
    EXPECT_EQ(out[5].CIDR, "100.64.0.5/32");
}

TEST(AdaptersFromInterfaces, EqualNamesKeepSystemOrder) {
    ScannedInterface a;
    a.name = "eth0";
    a.up = a.broadcast = true;
    a.hardwareAddr = kMAC;
    // The addresses are in neither rising nor falling order, so any sorting by address would show.
    a.addrs = {{{10, 0, 0, 9}, k24}, {{10, 0, 0, 1}, k24}, {{10, 0, 0, 5}, k24}};
    EXPECT_EQ(ips(adaptersFromInterfaces({a})), (std::vector<std::string>{"10.0.0.9", "10.0.0.1", "10.0.0.5"}));
}

TEST(NetAdapterInfoJSON, KeysInDeclarationOrder) {
    // The initializers follow the struct's field order, and the result is compared as text, so
    // moving or adding a field changes this test and the JSON that clients read.
    NetAdapterInfo a{"Ethernet", "192.168.1.2", "192.168.1.255", "192.168.1.2/24", "AA:BB:CC:DD:EE:FF", 4, false};
    EXPECT_EQ(json::encodeCompact(toJSON(a)),
              R"({"name":"Ethernet","ip":"192.168.1.2","broadcast_ip":"192.168.1.255","cidr":"192.168.1.2/24",)"
              R"("mac":"AA:BB:CC:DD:EE:FF","if_index":4,"virtual":false})");
}

TEST(FindAdapterIPForClient, Table) {
    const std::vector<NetAdapterInfo> adapters = {
        adapter("odd", "10.1.0.1", "10.1.0.1/ff00ff00"),  // unparsable prefix: never matches
        adapter("lan", "10.1.2.1", "10.1.2.1/16"),
        adapter("wide", "10.0.0.1", "10.0.0.1/8"),
    };
    struct Case {
        const char* local;
        const char* client;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"192.168.5.5", "10.1.2.3", "192.168.5.5"},
        {"  192.168.5.5\n", "", "192.168.5.5"},
        {"::ffff:192.168.5.6", "", "192.168.5.6"},
        {"127.0.0.1", "10.1.2.3", "10.1.2.1"},
        {"127.3.4.5", "10.9.2.3", "10.0.0.1"},
        {"0.0.0.0", " 10.1.2.3 ", "10.1.2.1"},
        {"", "10.1.2.3", "10.1.2.1"},
        {"not an ip", "172.16.0.1", ""},
        {"127.0.0.1", "0.0.0.0", ""},
        {"127.0.0.1", "255.255.255.255", ""},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindAdapterIPForClient(c.local, c.client, adapters), c.want) << c.local << " / " << c.client;
}

TEST(ResolveTargetAdaptersFromList, Table) {
    const std::vector<NetAdapterInfo> adapters = {
        adapter("eth0", "192.168.1.2", "192.168.1.2/24"),
        adapter("eth0", "172.16.0.2", "172.16.0.2/16"),  // second address of the same adapter
        adapter("eth1", "10.0.0.2", "10.0.0.2/8"),
        adapter("vboxnet0", "192.168.56.1", "192.168.56.1/24", true),
        adapter("tun0", "10.8.0.5", "10.8.0.5/32", true),
    };
    using V = std::vector<std::string>;
    // The fallback when neither client nor bind setting picks anything: every non-virtual record,
    // in list order.
    const V physical{"192.168.1.2", "172.16.0.2", "10.0.0.2"};
    struct Case {
        const char* what;
        const char* client;
        const char* bindIP;
        V bindIPs;
        V want;
    };
    const std::vector<Case> cases = {
        {"client on a physical subnet", "192.168.1.50", "", {}, {"192.168.1.2"}},
        {"client on the second address", "172.16.9.9", "", {}, {"172.16.0.2"}},
        {"client on a virtual subnet", "192.168.56.20", "", {}, {"192.168.56.1"}},
        {"client of 0.0.0.0", "0.0.0.0", "", {}, physical},
        {"limited broadcast client", "255.255.255.255", "", {}, physical},
        {"absent client", "", "", {}, physical},
        {"client on no subnet", "8.8.8.8", "", {}, physical},
        {"mapped client", "::ffff:10.2.3.4", "", {}, {"10.0.0.2"}},
        {"/32 adapter holds only its own address", "10.8.0.6", "", {}, {"10.0.0.2"}},
        {"bind list of a missing address", "192.168.1.50", "10.99.0.1", {}, {"192.168.1.2"}},
        {"bind list of a missing address, no client", "", "", {"10.99.0.1"}, physical},
        {"bind_ip auto", "", "auto", {}, physical},
        {"bind_ip chosen", "", "10.0.0.2", {}, {"10.0.0.2"}},
        {"bind_ip virtual is honoured", "", "192.168.56.1", {}, {"192.168.56.1"}},
        {"bind list in its own order", "", "", {"10.0.0.2", "192.168.1.2"}, {"10.0.0.2", "192.168.1.2"}},
        {"bind list, client picks its subnet", "192.168.1.7", "", {"10.0.0.2", "192.168.1.2"}, {"192.168.1.2"}},
        {"bind list, client outside all", "8.8.8.8", "", {"10.0.0.2", "192.168.1.2"}, {"10.0.0.2", "192.168.1.2"}},
        {"bind list, client outside the bound adapters", "192.168.56.9", "", {"10.0.0.2"}, {"10.0.0.2"}},
        {"bind list, missing entries dropped", "", "", {"10.99.0.1", "172.16.0.2"}, {"172.16.0.2"}},
        {"bind_ips win over bind_ip", "", "10.0.0.2", {"192.168.1.2"}, {"192.168.1.2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ips(ResolveTargetAdaptersFromList(adapters, c.client, c.bindIP, c.bindIPs)), c.want) << c.what;
}

TEST(ResolveTargetAdaptersFromList, OnlyVirtualOrNone) {
    const std::vector<NetAdapterInfo> virt = {adapter("docker0", "172.17.0.1", "172.17.0.1/16", true),
                                              adapter("tun0", "10.8.0.5", "10.8.0.5/32", true)};
    // With no physical adapter the virtual ones are returned rather than nothing.
    EXPECT_EQ(ips(ResolveTargetAdaptersFromList(virt, "", "", {})), ips(virt));
    EXPECT_TRUE(ResolveTargetAdaptersFromList({}, "192.168.1.5", "192.168.1.2", {}).empty());
}

TEST(ResolveTargetAdaptersFromList, DuplicateAddressLaterRecordWins) {
    const std::vector<NetAdapterInfo> adapters = {adapter("eth0", "10.0.0.2", "10.0.0.2/8"),
                                                  adapter("eth1", "10.0.0.2", "10.0.0.2/24")};
    auto got = ResolveTargetAdaptersFromList(adapters, "", "10.0.0.2", {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "eth1");
    // Without a bind list the first holder of the client's subnet answers.
    got = ResolveTargetAdaptersFromList(adapters, "10.0.0.9", "", {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "eth0");
}

TEST(ListIPv4Adapters, SystemSnapshotIsWellFormed) {
    auto list = ListIPv4Adapters();
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& a = list[i];
        EXPECT_FALSE(a.IP.rfind("127.", 0) == 0) << a.Name;
        EXPECT_FALSE(a.IP.rfind("169.254.", 0) == 0) << a.Name;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(a.CIDR.rfind(a.IP + "/", 0), 0u) << a.CIDR;
        EXPECT_GT(a.IfIndex, 0) << a.Name;
        if (i > 0) {
            const auto& p = list[i - 1];
            // false sorts before true, which puts physical adapters first. Equal names are
            // allowed, since one adapter may have several addresses.
            EXPECT_TRUE(p.Virtual < a.Virtual || (p.Virtual == a.Virtual && p.Name <= a.Name))
                << p.Name << " before " << a.Name;
        }
    }
}
