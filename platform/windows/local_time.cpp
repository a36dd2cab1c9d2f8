#include "platform/timefmt.hpp"

#include <ctime>

namespace velmio {

CivilTime toLocalCivil(SystemTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (localtime_s(&tm, &tt) != 0) return toUTCCivil(t);
    // The C runtime has no zone offset field: the local calendar read as
    // UTC, minus the moment itself.
    std::tm copy = tm;
    long offset = long(_mkgmtime(&copy) - tt);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset};
}

}  // namespace velmio
