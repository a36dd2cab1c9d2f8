#pragma once
// How the scheduler is to treat the calling thread.

namespace velmio::platform {

// For the blocking pool's threads: their work (saves, extraction, checks)
// can wait a moment, while an I/O thread answering a packet cannot. When
// such a thread wakes it gets a CPU of its own or its turn, instead of
// taking the CPU from the I/O thread that woke it.
void markBackgroundThread();

}  // namespace velmio::platform
