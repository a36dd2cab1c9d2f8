#pragma once
// An outgoing IPv4 TCP connection: connected with a time limit, then
// driven on the runtime (platform/tcp_async.hpp).
#include "platform/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace velmio {

// The system's socket handle (a descriptor, or a Windows SOCKET).
using NativeSocket = std::intptr_t;

// A connected TCP socket, closed by the destructor unless released.
class tcpConn {
public:
    explicit tcpConn(NativeSocket s) : s_(s) {}
    ~tcpConn();
    tcpConn(const tcpConn&) = delete;
    tcpConn& operator=(const tcpConn&) = delete;

    // Shuts both directions down.
    Error close();
    // No send coalescing (TCP_NODELAY) and keep-alive with the system's
    // default period.
    Error setNoDelayKeepAlive();
    NativeSocket native() const { return s_; }
    // Gives the socket to the caller, who closes it from now on.
    NativeSocket release() { return std::exchange(s_, NativeSocket(-1)); }

private:
    NativeSocket s_;
    std::atomic<bool> closed_{false};
};

// Connects over IPv4 to ip:port, giving up after timeout. ip must be a
// dotted IPv4 address (no name is resolved). Errors read
// "connessione a IP:PORT: <reason>".
Result<std::unique_ptr<tcpConn>> dialTCP4(std::string_view ip, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velmio
