/*
 * Tunes the glibc heap: trims free memory and caps the arena count.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace velmio::platform {

void returnFreedMemory() { (void)::malloc_trim(0); }

void limitHeapArenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

}  // namespace velmio::platform
