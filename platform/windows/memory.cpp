#include "platform/memory.hpp"

#include <malloc.h>

namespace velmio::platform {

// The C runtime's heap gives its unused blocks back to the system.
void returnFreedMemory() { (void)::_heapmin(); }

}  // namespace velmio::platform
