#pragma once
// A kiosk configuration value as the plain "[kiosk]" files write it.
#include <boost/json/value.hpp>

#include <string>

namespace velmio {

// true/false, numbers in decimal, strings with line breaks turned into
// blanks (a value must never add a line of its own to the file).
std::string plainKioskValue(const boost::json::value& v);

}  // namespace velmio
