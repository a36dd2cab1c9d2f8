#pragma once
// IPv6 address text (RFC 4291 forms, "::" compression and a dotted IPv4
// tail included), parsed without the system's resolver.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmio::platform {

std::optional<std::array<uint8_t, 16>> parseIPv6Text(std::string_view s);

}  // namespace velmio::platform
