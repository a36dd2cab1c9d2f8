#include "platform/system_library.hpp"

#include <cerrno>

namespace velmio::platform {

// The libraries asked for are Windows' own: there is nothing to load here.
void* systemFunction(const char*, const char*) { return nullptr; }

uint32_t lastSystemError() { return static_cast<uint32_t>(errno); }

}  // namespace velmio::platform
