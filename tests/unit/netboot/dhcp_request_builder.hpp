/*
 * Collects the fields of one client request and serialises them into a datagram. Tests set the
 * public members or chain opt and optText, then call build, which writes a 240-byte fixed part in
 * network byte order, the options in the order they were added, and the end marker.
 */
#pragma once
// Builds BOOTP/DHCP requests as PXE firmware sends them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmio::testing {

struct DHCPRequestBuilder {
    uint8_t op = 1;
    uint8_t htype = 1;
    uint8_t hlen = 6;
    uint32_t xid = 0x1234abcd;
    uint16_t secs = 4;
    uint16_t flags = 0x8000;
    std::vector<uint8_t> ciaddr{0, 0, 0, 0};
    std::vector<uint8_t> giaddr{0, 0, 0, 0};
    std::vector<uint8_t> chaddr{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    bool cookie = true;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options;

    DHCPRequestBuilder& opt(uint8_t code, std::vector<uint8_t> v) {
        options.emplace_back(code, std::move(v));
        return *this;
    }
    DHCPRequestBuilder& optText(uint8_t code, const std::string& s) {
        return opt(code, std::vector<uint8_t>(s.begin(), s.end()));
    }
    // A DISCOVER from UEFI x64 firmware.
    static DHCPRequestBuilder uefiDiscover() {
        DHCPRequestBuilder b;
        b.opt(53, {1}).optText(60, "PXEClient:Arch:00007:UNDI:003016").opt(93, {0, 7});
        return b;
    }

    std::vector<uint8_t> build() const {
        // Zero-filling covers what is not written below: byte 3, bytes 16 to 23, and everything
        // from the end of chaddr to the cookie.
        std::vector<uint8_t> d(240, 0);
        d[0] = op;
        d[1] = htype;
        d[2] = hlen;
        d[4] = uint8_t(xid >> 24);
        d[5] = uint8_t(xid >> 16);
        d[6] = uint8_t(xid >> 8);
        d[7] = uint8_t(xid);
        d[8] = uint8_t(secs >> 8);
        d[9] = uint8_t(secs);
        d[10] = uint8_t(flags >> 8);
        d[11] = uint8_t(flags);
        // Both addresses are indexed without a size check, so a replacement must hold at least
        // four bytes.
        for (int i = 0; i < 4; ++i) {
            d[12 + i] = ciaddr[i];
            d[24 + i] = giaddr[i];
        }
        for (size_t i = 0; i < chaddr.size() && i < 16; ++i) d[28 + i] = chaddr[i];
        if (cookie) {
            d[236] = 0x63;
            d[237] = 0x82;
            d[238] = 0x53;
            d[239] = 0x63;
        }
        for (const auto& [code, v] : options) {
            d.push_back(code);
            // The length field is one byte, so a value may hold at most 255 bytes.
            d.push_back(uint8_t(v.size()));
            d.insert(d.end(), v.begin(), v.end());
        }
        d.push_back(255);
        return d;
    }
};

}  // namespace velmio::testing
