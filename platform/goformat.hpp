#pragma once
// Helpers for messages written in the style of Go's printf verbs.
#include <string>
#include <string_view>

namespace velmio {

// %q: the text in double quotes with Go's escapes (\" \\ \n \t \xNN ...).
std::string goQuote(std::string_view s);
// %v of a boolean.
inline const char* goBool(bool b) { return b ? "true" : "false"; }

}  // namespace velmio
