#pragma once
// Blocking I/O on a native socket from a worker thread: the one write-all,
// a file range sent straight from the kernel's page cache, and the reads
// of a connection taken over from the HTTP server. Sockets are expected in
// non-blocking mode; the calls wait for readiness themselves.
#include "platform/error.hpp"
#include "platform/fs.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmio::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

struct SendOptions {
    // More bytes follow at once: the kernel may hold this piece back and
    // send both in full segments.
    bool more = false;
    // Fails with ETIMEDOUT when the peer accepts no byte for this long;
    // zero waits for ever.
    std::chrono::milliseconds stallLimit{0};
    // A set flag ends the call before its next send (with ECANCELED).
    const std::atomic<bool>* cancelled = nullptr;
};

// Sends all of data. A peer that went away is an error (EPIPE), never a
// signal.
Error sendAll(NativeSocket s, std::string_view data, const SendOptions& o = {});

// Sends length bytes of the open file fileFd from offset (sendfile where
// the system has it, a copy otherwise); *sent counts the bytes that went
// out, also on failure.
Error sendFileRange(NativeSocket s, NativeFile fileFd, uint64_t offset, uint64_t length, const SendOptions& o,
                    uint64_t* sent = nullptr);

// sendFileRange by reading the file and sending what was read, for systems
// (or files) without a sendfile of their own.
Error copyFileRangeBySend(NativeSocket s, NativeFile fileFd, uint64_t offset, uint64_t length, const SendOptions& o,
                          uint64_t* sent = nullptr);

// One non-blocking send: the bytes the socket takes now (0 with wouldBlock
// set when it is full).
Result<std::size_t> sendSome(NativeSocket s, std::string_view data, bool more, bool& wouldBlock);

// One non-blocking step of sendFileRange: sends what the socket takes now.
// Returns the bytes sent (0 with wouldBlock set when the socket is full).
Result<std::size_t> sendFileSome(NativeSocket s, NativeFile fileFd, uint64_t offset, uint64_t length, bool& wouldBlock);

// Reads up to n bytes, waiting until some arrive; 0 at the end of the
// stream. A set *cancelled flag (with the socket shut down to wake the
// wait) ends it with ECANCELED.
Result<std::size_t> receiveSome(NativeSocket s, char* buf, std::size_t n, const std::atomic<bool>* cancelled);

// Shuts both directions down, waking threads blocked on the socket.
void shutdownSocket(NativeSocket s);

// Reads up to n bytes of a file at offset (0 at its end).
Result<std::size_t> readFileAt(NativeFile fileFd, char* buf, std::size_t n, uint64_t offset);

// A second descriptor for an open file (kept while a reply is sent after
// its handler returned), and its release.
Result<NativeFile> duplicateFile(NativeFile fileFd);
void closeFile(NativeFile fileFd);

// A peer that resets a connection must not end the process (the default
// reaction to writing into a closed socket on POSIX).
void ignoreBrokenPipeSignal();

}  // namespace velmio::platform
