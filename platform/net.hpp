#pragma once
// The network seam: IPv4 UDP sockets with the options the boot services
// need, datagrams received with their arrival interface and sent pinned to
// an adapter, the machine's interfaces with their addresses, notice of
// address changes, and the host name. The Linux implementation lives in
// platform/posix/net_*.cpp.
#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmio {

// An IPv4 address in network order, as on the wire.
using IPv4Bytes = std::array<uint8_t, 4>;

}  // namespace velmio

namespace velmio::platform {

struct ScannedAddress {
    std::vector<uint8_t> ip;    // 4 or 16 bytes
    std::vector<uint8_t> mask;  // same length as ip; empty when the entry has none
};

struct ScannedInterface {
    std::string name;  // the system's name (address labels such as "eth0:1" folded in)
    int64_t index = 0;
    bool up = false;
    bool loopback = false;
    bool broadcast = false;
    bool pointToPoint = false;
    std::vector<uint8_t> hardwareAddr;  // empty when none (or all zero)
    std::vector<ScannedAddress> addrs;  // in the order the system listed them
};

// The system's interfaces with their addresses, in the system's order;
// empty when they cannot be enumerated.
std::vector<ScannedInterface> scanInterfaces();

// Calls onChange, from an I/O thread of the runtime, whenever the system
// reports an added or removed address or a link going up or down. The
// watch lasts as long as the process; false when the system offers none
// (callers then rely on their own refresh period).
bool watchAddressChanges(std::function<void()> onChange);

// The computer's host name; empty when it cannot be read.
std::string hostName();

// An IPv4 UDP socket bound to addr:port (the wildcard when addr is absent)
// with address reuse and broadcast sending on and, for a specific address,
// multicast leaving from it; with ifIndex >= 1 as well, every datagram it
// sends leaves through that interface (255.255.255.255 included), and it
// receives only what arrives there. Option failures are ignored; the
// errors are "socket: ..." and "bind: ...".
Result<UniqueFd> openBoundUDPSocket(const std::optional<IPv4Bytes>& addr, uint16_t port, int ifIndex);

// Raises the socket's receive queue to about bytes (a burst of broadcasts
// waits there while the server reads); failures are ignored.
void setReceiveBuffer(NativeHandle sock, int bytes);

// A second descriptor of the same socket, for a receive loop on another
// I/O thread: a burst of datagrams is then read by two threads at once.
// Absent where only one thread can wait on a socket (a completion port
// owns it on Windows).
std::optional<UniqueFd> shareSocketWithAnotherThread(NativeHandle sock);

// Asks for the arrival interface and destination of every datagram that
// receiveDatagram returns.
void enablePacketInfo(NativeHandle sock);

// Where a received datagram came from and how it reached this machine.
struct DatagramInfo {
    IPv4Bytes from{};
    uint16_t fromPort = 0;
    int arrivalIf = 0;       // interface index; 0 when unknown
    IPv4Bytes arrivalDst{};  // the local address the system names for it
};

enum class ReceiveStatus { received, empty, failed };

// Reads one queued datagram without waiting (datagrams from other address
// families are skipped). size is the part that fitted into buf.
ReceiveStatus receiveDatagram(NativeHandle sock, std::span<uint8_t> buf, size_t& size, DatagramInfo& info);

// Sends one datagram without waiting. With ifIndex >= 1 it leaves through
// that interface with the given source address. Failures are dropped: a
// lost datagram is the sender's retransmission to make.
void sendDatagram(NativeHandle sock, const IPv4Bytes& to, uint16_t port, std::span<const uint8_t> payload,
                  int ifIndex, const IPv4Bytes& source);

// Opens a UDP socket connected to to:port with broadcast allowed, writes
// payload once and closes it. label names the destination in the errors
// ("dial udp4 LABEL: ...", "write udp4 LABEL: ...").
Error sendUDPOnce(const IPv4Bytes& to, uint16_t port, std::span<const uint8_t> payload, const std::string& label);

}  // namespace velmio::platform
