#pragma once
// Remote assistance: the console's WebSocket relayed byte for byte to a
// workstation's VNC port. The relay does not look into the VNC protocol;
// authentication happens end to end between the viewer and the workstation.
#include "platform/error.hpp"
#include "platform/tcp_conn.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmio {

class wsConn;

// The workstations' VNC port. Only tests change it, to reach a listener of
// their own; the server always uses the default.
inline std::atomic<uint16_t> vncTargetPort{5900};
// Only unit tests set it, to relay to a stand-in on loopback.
inline std::atomic<bool> vncLoopbackTargetsAllowed{false};

constexpr std::chrono::seconds kVNCConnectTimeout{5};
// One read from the workstation, sent on as one frame: large enough for
// bulk screen updates to move in few writes, small enough for a 4-byte
// frame header.
constexpr std::size_t kVNCRelayBuffer = 64 * 1024 - 1;

// "ip:port", with the IP in brackets when it contains ":".
std::string vncTargetAddress(std::string_view ip, uint16_t port);

// Whole seconds, halves rounded away from zero.
int64_t roundDurationSeconds(std::chrono::nanoseconds d);

struct relayCounts {
    uint64_t rx = 0;  // bytes read from the workstation (sent to the browser)
    uint64_t tx = 0;  // data frame payload bytes from the browser (sent to the workstation)
};

// Relays between the WebSocket and the TCP connection until both
// directions have ended, on the runtime and without a thread of its own:
// both connections are driven by coroutines on the WebSocket connection's
// strand. Returns at once; once both connections are closed, ended(counts)
// runs there (on an I/O thread: hand blocking work to the pool). The result
// closes the session from any thread. Fails, with both connections closed
// and ended never called, when the WebSocket's connection cannot be handed
// to the runtime.
Result<std::function<void()>> bridgeWebSocketToTCP(wsConn& ws, std::unique_ptr<tcpConn> tcp,
                                                   std::function<void(relayCounts)> ended);

}  // namespace velmio
