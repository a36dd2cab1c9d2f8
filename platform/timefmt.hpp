#pragma once
// The time formats used in events, records and logs.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmio {

using SystemTime = std::chrono::system_clock::time_point;

// Local time as "02/01/2006 15:04:05" (day/month/year hours:minutes:seconds).
std::string formatLocalDMY(SystemTime t);
// RFC 3339 in UTC with whole seconds and a Z suffix: "2006-01-02T15:04:05Z".
std::string formatRFC3339UTC(SystemTime t);
// RFC 3339 in local time with its zone offset ("Z" when the offset is zero).
std::string formatRFC3339Local(SystemTime t);
// Parses an RFC 3339 time (any offset, optional fraction); empty on failure.
std::optional<SystemTime> parseRFC3339(std::string_view s);

// A moment as a calendar shows it, whole seconds.
struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    long utcOffset = 0;  // seconds east of UTC
};
CivilTime toUTCCivil(SystemTime t);
// In the machine's time zone (the system's own conversion).
CivilTime toLocalCivil(SystemTime t);

}  // namespace velmio
