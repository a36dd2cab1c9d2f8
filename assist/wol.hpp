#pragma once
// Wake-on-LAN: the standard magic packet sent as a UDP broadcast to port 9,
// to the limited broadcast address and to the directed broadcast address of
// every IPv4 network of this host, so that workstations on any directly
// attached subnet are reached.
#include "netboot/adapter_scan.hpp"
#include "platform/error.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmio {

constexpr std::size_t kWOLPacketSize = 102;
constexpr uint16_t kWOLPort = 9;
using WOLPacket = std::array<uint8_t, kWOLPacketSize>;

// Six 0xFF bytes, then the 6-byte MAC address 16 times (no SecureOn
// password). Accepts every form NormalizeMAC accepts.
Result<WOLPacket> buildWOLPacket(const std::string& mac);

// "255.255.255.255:9" first, then "a.b.c.d:9" for the directed broadcast
// of every IPv4 address (with a 4-byte mask) of every up, non-loopback
// interface, in the order given; duplicates are kept.
std::vector<std::string> wolDestinations(const std::vector<ScannedInterface>& ifaces);

// Writes the packet once to each "ip:port" destination over its own
// connected UDP socket with broadcast allowed. No error when at least one
// destination was sent to; otherwise the last destination's error.
Error sendWOLPacket(const WOLPacket& packet, const std::vector<std::string>& destinations);

// The packet for mac to the destinations of this host's interfaces, read
// afresh for every call.
Error SendWakeOnLAN(const std::string& mac);

}  // namespace velmio
