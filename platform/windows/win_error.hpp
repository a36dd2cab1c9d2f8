#pragma once
// Windows error codes as the errno values the rest of the program tests
// and prints, so that a missing file reads and behaves the same on both
// systems ("open PATH: no such file or directory").
#include "platform/error.hpp"

#include <cstdint>
#include <string_view>

namespace velmio::platform::windows {

int errnoFromWindows(uint32_t code);
// sysError with the calling thread's last error (GetLastError).
Error lastError(std::string_view op, std::string_view path);

}  // namespace velmio::platform::windows
