#pragma once
// An outgoing IPv4 TCP connection with blocking calls, for relays that run
// a connection from start to end on one task.
#include "platform/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velmio {

// The system's socket handle (a descriptor, or a Windows SOCKET).
using NativeSocket = std::intptr_t;

// A connected TCP socket. One thread may read while another writes;
// close() may be called from any thread, more than once, and wakes blocked
// calls. The socket is released by the destructor, so it is never reused
// while another thread still uses it.
class tcpConn {
public:
    explicit tcpConn(NativeSocket s) : s_(s) {}
    ~tcpConn();
    tcpConn(const tcpConn&) = delete;
    tcpConn& operator=(const tcpConn&) = delete;

    // Up to n bytes; 0 at the end of the stream.
    Result<std::size_t> read(char* buf, std::size_t n);
    // All bytes or an error.
    Error write(std::string_view data);
    // Shuts both directions down.
    Error close();
    // No send coalescing (TCP_NODELAY) and keep-alive with the system's
    // default period.
    Error setNoDelayKeepAlive();
    NativeSocket native() const { return s_; }

private:
    NativeSocket s_;
    std::atomic<bool> closed_{false};
};

// Connects over IPv4 to ip:port, giving up after timeout. ip must be a
// dotted IPv4 address (no name is resolved). Errors read
// "connessione a IP:PORT: <reason>".
Result<std::unique_ptr<tcpConn>> dialTCP4(std::string_view ip, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velmio
