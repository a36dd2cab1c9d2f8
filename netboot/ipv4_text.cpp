/*
 * Converts IPv4 addresses, masks and CIDR prefixes between text and bytes held first octet first.
 * Unusable input comes back as an empty optional, or as -1 from maskPrefixLength, so callers must
 * test the result. parseIPv4CIDR builds on parseIPv4 and yields the address and mask that
 * IPv4Net::contains works with.
 */
#include "netboot/ipv4_text.hpp"

#include "store/normalize.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmio {

std::string dottedIPv4(const IPv4Bytes& ip) {
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::optional<IPv4Bytes> parseIPv4(std::string_view s) {
    std::string d;
    if (!parseIPv4Text(s, d)) return std::nullopt;
    IPv4Bytes out{};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        // Digits are not checked here, so this relies on parseIPv4Text leaving plain dotted
        // decimal in d.
        unsigned v = 0;
        while (pos < d.size() && d[pos] != '.') v = v * 10 + unsigned(d[pos++] - '0');
        ++pos;
        out[i] = static_cast<uint8_t>(v);
    }
    return out;
}

std::optional<IPv4Bytes> ipv4FromBytes(const std::vector<uint8_t>& b) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (b.size() == 4) return IPv4Bytes{b[0], b[1], b[2], b[3]};
    if (b.size() == 16 && std::equal(b.begin(), b.begin() + 12, mapped)) return IPv4Bytes{b[12], b[13], b[14], b[15]};
    return std::nullopt;
}

int maskPrefixLength(const std::vector<uint8_t>& mask) {
    int ones = 0;
    size_t i = 0;
    for (; i < mask.size() && mask[i] == 0xff; ++i) ones += 8;
    if (i < mask.size()) {
        uint8_t b = mask[i];
        while (b & 0x80) {
            ++ones;
            b = uint8_t(b << 1);
        }
        if (b != 0) return -1;
        for (++i; i < mask.size(); ++i)
            if (mask[i] != 0) return -1;
    }
    return ones;
}

bool IPv4Net::contains(const IPv4Bytes& ip) const {
    // Both sides are masked because addr may carry host bits.
    for (int i = 0; i < 4; ++i)
        if ((ip[i] & mask[i]) != (addr[i] & mask[i])) return false;
    return true;
}

std::optional<IPv4Net> parseIPv4CIDR(std::string_view s) {
    size_t slash = s.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view bits = s.substr(slash + 1);
    if (bits.empty() || bits.size() > 3) return std::nullopt;
    int n = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > 32) return std::nullopt;
    auto ip = parseIPv4(s.substr(0, slash));
    if (!ip) return std::nullopt;
    IPv4Net net;
    net.addr = *ip;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0; /20 gives
    // 0xfffff000, stored as 255.255.240.0.
    uint32_t m = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
    for (int i = 0; i < 4; ++i) net.mask[i] = uint8_t(m >> (24 - 8 * i));
    return net;
}

}  // namespace velmio
