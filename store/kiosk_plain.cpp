/*
 * Turns one JSON value into configuration text; null, arrays, objects and floating-point numbers
 * all come out as an empty string.
 */
#include "store/kiosk_plain.hpp"

#include "platform/utf8.hpp"

namespace velmio {

std::string plainKioskValue(const boost::json::value& v) {
    if (v.is_bool()) return v.get_bool() ? "true" : "false";
    if (v.is_string()) return singleLine(v.get_string());
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    return {};
}

}  // namespace velmio
