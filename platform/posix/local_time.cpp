/*
 * Breaks a system clock time into local calendar fields, with the UTC offset in seconds.
 */
#include "platform/timefmt.hpp"

#include <ctime>

namespace velmio {

CivilTime toLocalCivil(SystemTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
}

}  // namespace velmio
