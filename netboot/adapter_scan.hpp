#pragma once
// The raw interface snapshot behind ListIPv4Adapters, split from the system
// call so that the filtering, naming and ordering rules can be tested with
// made-up interfaces.
#include "netboot/adapters.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velmio {

struct ScannedAddress {
    std::vector<uint8_t> ip;    // 4 or 16 bytes
    std::vector<uint8_t> mask;  // same length as ip; empty when the entry has none
};

struct ScannedInterface {
    std::string name;  // the kernel's name (address labels such as "eth0:1" folded in)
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

// The adapter records of a snapshot: up, non-loopback interfaces, one
// record per usable IPv4 address, physical first, then by name.
std::vector<NetAdapterInfo> adaptersFromInterfaces(const std::vector<ScannedInterface>& ifaces);

// "AA:BB:CC:DD:EE:FF"; empty for an empty address.
std::string formatHardwareAddr(const std::vector<uint8_t>& hw);
// "192.168.1.5/24"; a mask that is not a run of leading ones is written in
// hexadecimal ("10.0.0.1/ff00ff00").
std::string formatCIDR(const IPv4Bytes& ip, const IPv4Bytes& mask);

}  // namespace velmio
