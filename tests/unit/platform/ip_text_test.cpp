// IPv6 text as the system's own parser reads it.
#include "platform/ip_text.hpp"

#include <gtest/gtest.h>

namespace velmio::platform {
namespace {

using Bytes = std::array<uint8_t, 16>;

TEST(ParseIPv6Text, AcceptsTheStandardFormsAndRefusesTheRest) {
    Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
    Bytes one{};
    one[15] = 1;
    Bytes fe80{0xfe, 0x80};
    fe80[15] = 1;
    Bytes full{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6};
    struct {
        const char* in;
        std::optional<Bytes> want;
    } cases[] = {
        {"::ffff:10.1.2.3", mapped},
        {"::FFFF:0a01:0203", mapped},
        {"0:0:0:0:0:ffff:10.1.2.3", mapped},
        {"0::ffff:10.1.2.3", mapped},
        {"::1", one},
        {"::", Bytes{}},
        {"fe80::1", fe80},
        {"2001:db8:1:2:3:4:5:6", full},
        {"2001:db8:1:2:3:4:5::", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0}},
        {"::ffff:10.01.2.3", std::nullopt},   // leading zero in the IPv4 tail
        {"::ffff:256.1.2.3", std::nullopt},
        {"::ffff:1.2.3", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},  // nine groups
        {"1:2:3:4:5:6:7", std::nullopt},      // seven groups, no "::"
        {"1::2::3", std::nullopt},
        {":::1", std::nullopt},
        {"1:::", std::nullopt},
        {":1::", std::nullopt},
        {"::1:", std::nullopt},
        {"12345::", std::nullopt},
        {"g::1", std::nullopt},
        {"1.2.3.4::", std::nullopt},          // a dotted part only at the end
        {"1:2:3:4:5:6:7::8", std::nullopt},   // "::" must stand for a group
        {"", std::nullopt},
        {" ::1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv6Text(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmio::platform
