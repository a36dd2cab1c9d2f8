#include "platform/memory.hpp"

#include <malloc.h>

namespace velmio::platform {

// The C runtime's heap gives its unused blocks back to the system.
void returnFreedMemory() { (void)::_heapmin(); }

// The Windows heap keeps no per-thread arenas.
void limitHeapArenas(int) {}

}  // namespace velmio::platform
