// Time formats: RFC 3339 in UTC, its parser, and local time.
#include "platform/timefmt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

namespace velmio {
namespace {

using std::chrono::seconds;

SystemTime at(long long unix) { return SystemTime(seconds(unix)); }

TEST(TimeFormats, RFC3339RoundTripsAndNormalisesLikeTimegm) {
    EXPECT_EQ(formatRFC3339UTC(at(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339UTC(at(951782400)), "2000-02-29T00:00:00Z");
    EXPECT_EQ(formatRFC3339UTC(at(-1)), "1969-12-31T23:59:59Z");
    // Fractions are cut, not rounded: 999 ms past :20 still prints :20.
    EXPECT_EQ(formatRFC3339UTC(at(1700000000) + std::chrono::milliseconds(999)), "2023-11-14T22:13:20Z");
    struct Case {
        const char* text;
        long long unix;
    } cases[] = {
        {"2023-11-14T22:13:20Z", 1700000000},      {"2023-11-14T23:13:20+01:00", 1700000000},
        {"2023-11-14T20:43:20.5-01:30", 1700000000}, {"2023-02-30T00:00:00Z", 1677715200},  // 2 March
        {"2016-12-31T23:59:60Z", 1483228800},
    };
    // Offsets are taken off the written time: 20:43:20.5-01:30 is 22:13:20.5 UTC. Fields past
    // their range carry over, so 30 February becomes 2 March and second 60 becomes midnight of 1
    // January 2017.
    for (const auto& c : cases) {
        auto t = parseRFC3339(c.text);
        ASSERT_TRUE(t) << c.text;
        // floor drops the half second of the third case, as the table holds whole seconds.
        EXPECT_EQ(std::chrono::floor<seconds>(*t), at(c.unix)) << c.text;
    }
    for (const char* bad : {"", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "x"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(TimeFormats, LocalTimeAgreesWithItsOffset) {
    const SystemTime t = at(1700000000);
    CivilTime local = toLocalCivil(t);
    // Shifting the instant by the local offset makes the UTC fields equal the local ones, so the
    // test holds in any time zone. With an offset of 3600, 22:13:20 becomes 23:13:20 on both
    // sides.
    CivilTime utc = toUTCCivil(t + seconds(local.utcOffset));
    EXPECT_EQ(std::tie(local.year, local.month, local.day, local.hour, local.minute, local.second),
              std::tie(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second));
    EXPECT_EQ(formatLocalDMY(t), fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", local.day, local.month,
                                             local.year, local.hour, local.minute, local.second));
    EXPECT_EQ(parseRFC3339(formatRFC3339Local(t)), t);
}

}  // namespace
}  // namespace velmio
