#pragma once
// Process memory housekeeping.

namespace velmio::platform {

// Hands memory that was freed but is still held by the allocator back to
// the system, after a short-lived peak (loading a large document).
void returnFreedMemory();

}  // namespace velmio::platform
