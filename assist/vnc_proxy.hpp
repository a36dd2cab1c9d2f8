#pragma once
// Remote assistance: the console's WebSocket relayed byte for byte to a
// workstation's VNC port. The relay does not look into the VNC protocol;
// authentication happens end to end between the viewer and the workstation.
#include "platform/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmio {

class wsConn;

// The workstations' VNC port. Only tests change it, to reach a listener of
// their own; the server always uses the default.
inline std::atomic<uint16_t> vncTargetPort{5900};

constexpr std::chrono::seconds kVNCConnectTimeout{5};
constexpr std::size_t kVNCRelayBuffer = 32 * 1024;

// "ip:port", with the IP in brackets when it contains ":".
std::string vncTargetAddress(std::string_view ip, uint16_t port);

// Whole seconds, halves rounded away from zero.
int64_t roundDurationSeconds(std::chrono::nanoseconds d);

// A connected TCP socket with blocking calls. One thread may read while
// another writes; close() may be called from any thread, more than once,
// and wakes blocked calls. The descriptor is released by the destructor,
// so it is never reused while another thread still uses it.
class tcpConn {
public:
    explicit tcpConn(int fd) : fd_(fd) {}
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
    int fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> closed_{false};
};

// Connects over IPv4 to ip:port, giving up after timeout. ip must be a
// dotted IPv4 address (no name is resolved).
Result<std::unique_ptr<tcpConn>> dialTCP4(std::string_view ip, uint16_t port, std::chrono::milliseconds timeout);

struct relayCounts {
    uint64_t rx = 0;  // bytes read from the workstation (sent to the browser)
    uint64_t tx = 0;  // data frame payload bytes from the browser (sent to the workstation)
};

// Relays between the WebSocket and the TCP connection on two threads of
// their own until both directions have ended; both connections are closed
// when it returns.
relayCounts bridgeWebSocketToTCP(wsConn& ws, tcpConn& tcp);

}  // namespace velmio
