#pragma once
// Functions of the system's own libraries, looked up by name at run time, so
// that code using them builds everywhere and simply finds nothing on a
// system that lacks them.
#include <cstdint>

namespace velmio::platform {

// True in the Windows build: for the few features that exist only there
// (the service manager, the firewall rule).
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The address of the exported function `name` of the system library
// `library` (for example "advapi32.dll"), loaded from the system's own
// directory only; nullptr when the library or the function is missing, and
// always on systems other than Windows.
void* systemFunction(const char* library, const char* name);

// The calling thread's last system error number (GetLastError on Windows,
// errno elsewhere).
uint32_t lastSystemError();

}  // namespace velmio::platform
