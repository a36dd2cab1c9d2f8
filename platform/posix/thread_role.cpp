#include "platform/thread_role.hpp"

#include <sched.h>

namespace velmio::platform {

// SCHED_BATCH keeps the thread's share of the CPU but never lets its
// wake-up preempt the running thread: without it a pool thread woken by
// an I/O thread was placed on that thread's CPU and ran there for
// milliseconds (a save), while the I/O thread's replies waited.
void markBackgroundThread() {
    sched_param none{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &none);
}

}  // namespace velmio::platform
