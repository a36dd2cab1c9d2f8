/*
 * Reads the time through one process-wide function pointer, loaded once per call, and falls back
 * to the system clock while it is null.
 */
#include "store/store_clock.hpp"

#include <atomic>

namespace velmio {

namespace {
std::atomic<StoreClockFn> g_clock{nullptr};
}

SystemTime storeNow() {
    StoreClockFn fn = g_clock.load(std::memory_order_acquire);
    return fn ? fn() : std::chrono::system_clock::now();
}

void setStoreClock(StoreClockFn fn) { g_clock.store(fn, std::memory_order_release); }

}  // namespace velmio
