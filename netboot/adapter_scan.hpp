#pragma once
// The records ListIPv4Adapters makes of the system's interface snapshot
// (platform::scanInterfaces), apart from the system call so that the
// filtering, naming and ordering rules can be tested with made-up
// interfaces.
#include "netboot/adapters.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velmio {

using platform::ScannedAddress;
using platform::ScannedInterface;

// The adapter records of a snapshot: up, non-loopback interfaces, one
// record per usable IPv4 address, physical first, then by name.
std::vector<NetAdapterInfo> adaptersFromInterfaces(const std::vector<ScannedInterface>& ifaces);

// "AA:BB:CC:DD:EE:FF"; empty for an empty address.
std::string formatHardwareAddr(const std::vector<uint8_t>& hw);
// "192.168.1.5/24"; a mask that is not a run of leading ones is written in
// hexadecimal ("10.0.0.1/ff00ff00").
std::string formatCIDR(const IPv4Bytes& ip, const IPv4Bytes& mask);

}  // namespace velmio
