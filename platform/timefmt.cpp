/*
 * Turns system clock times into the date texts used by the program, and RFC 3339 text back into a
 * time. The formatters first split the moment into calendar fields, in UTC or local time, then
 * print those fields at fixed widths. The parser works the other way: it reads the fixed part,
 * then an optional fraction and the zone, and refuses text left over.
 */
#include "platform/timefmt.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace velmio {

namespace {

using std::chrono::days;
using std::chrono::seconds;

std::string dateTime(const CivilTime& c, char sep) {
    return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep, c.hour, c.minute,
                       c.second);
}

}  // namespace

CivilTime toUTCCivil(SystemTime t) {
    // Floor, not truncation, keeps times before 1970 right: half a second before the epoch is
    // 23:59:59 on 31 December 1969, and secs - day is never negative.
    auto secs = std::chrono::floor<seconds>(t);
    auto day = std::chrono::floor<days>(secs);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss hms{secs - day};
    return {int(ymd.year()),         int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hms.hours().count()),
            int(hms.minutes().count()), int(hms.seconds().count()), 0};
}

std::string formatLocalDMY(SystemTime t) {
    CivilTime c = toLocalCivil(t);
    return fmt::format("{:02d}/{:02d}/{:04d} {:02d}:{:02d}:{:02d}", c.day, c.month, c.year, c.hour, c.minute,
                       c.second);
}

std::string formatRFC3339UTC(SystemTime t) { return dateTime(toUTCCivil(t), 'T') + "Z"; }

std::string formatRFC3339Local(SystemTime t) {
    CivilTime c = toLocalCivil(t);
    std::string base = dateTime(c, 'T');
    long off = c.utcOffset;
    if (off == 0) return base + "Z";
    char sign = off < 0 ? '-' : '+';
    // The sign is kept apart because / and % would both carry it: -19800 becomes "-05:30".
    if (off < 0) off = -off;
    return base + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::optional<SystemTime> parseRFC3339(std::string_view s) {
    int Y, M, D, h, m, sec;
    std::string str(s);
    int n = 0;
    // %2d also takes a single digit, so n must confirm the full width: "2006-1-02T15:04:05" stops
    // at 18 and is refused.
    if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19)
        return std::nullopt;
    size_t i = 19;
    if (i < str.size() && str[i] == '.') {
        ++i;
        while (i < str.size() && str[i] >= '0' && str[i] <= '9') ++i;
    }
    long off = 0;
    if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
        ++i;
    } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-') && str[i + 3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(str.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
        off = (oh * 3600L + om * 60L) * (str[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != str.size()) return std::nullopt;
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
    // A day past the month's end runs on into the next month, and second
    // 60 into the next minute, as the C library's timegm counts them.
    using namespace std::chrono;
    sys_days date = sys_days(year(Y) / month(unsigned(M)) / 1) + days(D - 1);
    // Local time minus its offset is UTC: 15:04:05+02:00 gives 13:04:05.
    auto at = date + hours(h) + minutes(m) + seconds(sec) - seconds(off);
    return SystemTime(duration_cast<SystemTime::duration>(at.time_since_epoch()));
}

}  // namespace velmio
