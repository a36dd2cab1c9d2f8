#pragma once
// UTF-8 text of the program and the UTF-16 text of Windows' wide calls.
#include <string>
#include <string_view>

namespace velmio::platform::windows {

// Invalid UTF-8 bytes become U+FFFD: no file may be named by accident.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace velmio::platform::windows
