#pragma once
// The clock behind last_seen and the other contact times of the inventory.
// Tests replace it to pin the time; everyone else reads the system clock.
#include "platform/timefmt.hpp"

namespace velmio {

using StoreClockFn = SystemTime (*)();

// The current time as the store sees it.
SystemTime storeNow();
// Replaces the clock; nullptr restores the system clock. Not thread-safe:
// set it before the store is shared.
void setStoreClock(StoreClockFn fn);

}  // namespace velmio
