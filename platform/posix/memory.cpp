#include "platform/memory.hpp"

#include <malloc.h>

namespace velmio::platform {

void returnFreedMemory() { (void)::malloc_trim(0); }

}  // namespace velmio::platform
