// The byte layout of a ProxyDHCP reply.
#include "dhcp_request_builder.hpp"
#include "netboot/dhcp_packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmio::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads a fixed-width text field up to its first NUL. If there is none, find gives npos and the
// full width is returned.
std::string field(const Bytes& d, size_t off, size_t len) {
    std::string s(d.begin() + off, d.begin() + off + len);
    return s.substr(0, s.find('\0'));
}

// Does no bounds check, so the caller must know that d holds at least off + len bytes.
Bytes slice(const Bytes& d, size_t off, size_t len) { return Bytes(d.begin() + off, d.begin() + off + len); }

TEST(ProxyDHCPReply, OfferLayout) {
    auto b = DHCPRequestBuilder::uefiDiscover();
    b.htype = 1;
    // Two different bytes, so that swapped byte order would show in the reply.
    b.secs = 0x0102;
    b.flags = 0x8000;
    b.ciaddr = {10, 0, 1, 77};
    b.giaddr = {10, 0, 9, 1};
    // All 16 bytes are filled although the hardware length is 6, to show that the whole field is
    // copied and not just the MAC.
    b.chaddr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes req = b.build();
    req[3] = 5;  // hops are not copied

    Bytes r = buildProxyDHCPReply(req, 2, {10, 0, 1, 1}, "bootx64.efi", {});
    // An ASSERT, because the slices below would read past the end of a shorter reply.
    ASSERT_GE(r.size(), 300u);
    EXPECT_EQ(r[0], 2);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 6);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(slice(r, 4, 4), slice(req, 4, 4));
    EXPECT_EQ(slice(r, 8, 4), (Bytes{0x01, 0x02, 0x80, 0x00}));
    EXPECT_EQ(slice(r, 12, 4), (Bytes{10, 0, 1, 77}));
    // The address offered to the client stays zero: a proxy names the boot server and file but
    // leaves addressing to the real DHCP server.
    EXPECT_EQ(slice(r, 16, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(slice(r, 20, 4), (Bytes{10, 0, 1, 1}));
    EXPECT_EQ(slice(r, 24, 4), (Bytes{10, 0, 9, 1}));
    EXPECT_EQ(slice(r, 28, 16), slice(req, 28, 16));
    EXPECT_EQ(field(r, 44, 64), "10.0.1.1");
    EXPECT_EQ(field(r, 108, 128), "bootx64.efi");
    EXPECT_EQ(slice(r, 236, 4), (Bytes{0x63, 0x82, 0x53, 0x63}));

    // Options in their fixed order, then zero padding up to 300 bytes.
    Bytes want = {53, 1, 2, 54, 4, 10, 0, 1, 1, 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't',
                  66, 8, '1', '0', '.', '0', '.', '1', '.', '1',
                  67, 11, 'b', 'o', 'o', 't', 'x', '6', '4', '.', 'e', 'f', 'i',
                  43, 4, 0x06, 0x01, 0x08, 0xFF, 255};
    // The options take 50 bytes and end at offset 290, so the last ten bytes up to 300 are
    // padding.
    EXPECT_EQ(slice(r, 240, want.size()), want);
    EXPECT_EQ(r.size(), 300u);
    for (size_t i = 240 + want.size(); i < r.size(); ++i) ASSERT_EQ(r[i], 0) << i;

    auto parsed = parseDHCPOptions(std::span<const uint8_t>(r).subspan(240));
    // An empty identifier leaves option 97 out altogether and does not send it with zero length.
    EXPECT_FALSE(parsed.count(97));
}

TEST(ProxyDHCPReply, AckEchoesClientIdentifier) {
    Bytes uuid = {0, 0x4c, 0x4c, 0x45, 0x44, 0, 0x10, 0x36, 0x80, 0x33, 0xb5, 0xc0, 0x4f, 0x4d, 0x4c, 0x31, 0x32};
    auto b = DHCPRequestBuilder::uefiDiscover();
    b.opt(97, uuid);
    Bytes req = b.build();
    Bytes r = buildProxyDHCPReply(req, 5, {192, 168, 100, 250}, "lpxelinux.0", uuid);
    auto opts = parseDHCPOptions(std::span<const uint8_t>(r).subspan(240));
    EXPECT_EQ(opts.at(53), Bytes{5});
    EXPECT_EQ(opts.at(54), (Bytes{192, 168, 100, 250}));
    EXPECT_EQ(opts.at(66), (Bytes{'1', '9', '2', '.', '1', '6', '8', '.', '1', '0', '0', '.', '2', '5', '0'}));
    EXPECT_EQ(opts.at(97), uuid);
    EXPECT_EQ(opts.at(43), (Bytes{0x06, 0x01, 0x08, 0xFF}));
    // 97 sits between 67 and 43.
    size_t pos67 = 240 + 3 + 6 + 11 + 17;
    // The offset is 240 + 3 + 6 + 11 + 17 = 277, where 17 is the 15-character server address plus
    // its code and length bytes. Option 97 follows at 277 + 2 + 11 = 290 and option 43 at 290 + 2
    // + 17 = 309.
    EXPECT_EQ(r[pos67], 67);
    EXPECT_EQ(r[pos67 + 2 + 11], 97);
    EXPECT_EQ(r[pos67 + 2 + 11 + 2 + uuid.size()], 43);
    EXPECT_EQ(field(r, 108, 128), "lpxelinux.0");
}

TEST(ProxyDHCPReply, LongRequestsNeedNoPadding) {
    auto b = DHCPRequestBuilder::uefiDiscover();
    // 250 bytes still fit the one-byte option length and push the reply well past 300, so the end
    // marker must be its last byte.
    Bytes big(250, 0xAB);
    Bytes r = buildProxyDHCPReply(b.build(), 2, {10, 0, 1, 1}, "bootx64.efi", big);
    EXPECT_GT(r.size(), 300u);
    EXPECT_EQ(r.back(), 255);
    EXPECT_EQ(parseDHCPOptions(std::span<const uint8_t>(r).subspan(240)).at(97), big);
}

TEST(IPv4TextRoundTrip, StrictDotted) {
    EXPECT_EQ(ipv4Text({10, 0, 1, 255}), "10.0.1.255");
    EXPECT_EQ(ipv4FromText("192.168.1.2"), (IPv4Bytes{192, 168, 1, 2}));
    // Exactly four plain decimal numbers are accepted: a leading zero, a space, a prefix length or
    // a value above 255 each give no address.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", " 1.2.3.4", "::1", "1.2.3.4/24"}) {
        EXPECT_FALSE(ipv4FromText(bad)) << bad;
    }
}

}  // namespace
}  // namespace velmio::testing
