#pragma once
// Process memory housekeeping.

namespace velmio::platform {

// Hands memory that was freed but is still held by the allocator back to
// the system, after a short-lived peak (loading a large document).
void returnFreedMemory();

// Caps the number of heap arenas the allocator keeps (one per thread that
// ever allocated, by default): fewer places for freed memory to linger.
// Call before the threads start.
void limitHeapArenas(int arenas);

}  // namespace velmio::platform
