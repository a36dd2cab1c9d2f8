#pragma once
// IPv4 address and prefix text, as the adapter rules read and write it.
#include "netboot/adapters.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmio {

// "a.b.c.d".
std::string dottedIPv4(const IPv4Bytes& ip);
// The IPv4 form of an address text: strict dotted decimal, or an
// IPv4-mapped IPv6 address ("::ffff:1.2.3.4"). No trimming.
std::optional<IPv4Bytes> parseIPv4(std::string_view s);
// The IPv4 form of a 4-byte address or of a 16-byte IPv4-mapped one.
std::optional<IPv4Bytes> ipv4FromBytes(const std::vector<uint8_t>& b);
// The number of leading one bits of a mask, or -1 when the mask is not a
// run of leading ones followed only by zeros.
int maskPrefixLength(const std::vector<uint8_t>& mask);

struct IPv4Net {
    IPv4Bytes addr{};  // the address as written (not the network address)
    IPv4Bytes mask{};
    bool contains(const IPv4Bytes& ip) const;
};
// "a.b.c.d/n" with n from 0 to 32; nullopt for anything else, including
// hexadecimal masks.
std::optional<IPv4Net> parseIPv4CIDR(std::string_view s);

}  // namespace velmio
