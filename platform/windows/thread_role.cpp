#include "platform/thread_role.hpp"

#include <windows.h>

namespace velmio::platform {

// A readied thread preempts only a thread of lower priority; the boost a
// thread gets when its wait ends is what would let a pool thread take the
// CPU from an I/O thread of the same base priority.
void markBackgroundThread() { (void)::SetThreadPriorityBoost(::GetCurrentThread(), TRUE); }

}  // namespace velmio::platform
