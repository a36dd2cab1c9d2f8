#pragma once
// The ProxyDHCP server: answers PXE firmware on UDP 67 and 4011 with the
// boot server's address and the boot loader for its architecture, beside
// the site's own DHCP server, and records every answered boot.
#include "platform/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace velmio {

class Store;

struct ProxyDHCPStatus {
    bool port67Active = false;
    bool port4011Active = false;
    bool coexistDHCP = false;  // the last Start opened no port-67 socket
    std::string lastErr;
};

// The UDP ports the server speaks on; only tests move them.
struct ProxyDHCPPorts {
    uint16_t dhcp = 67;     // broadcast DISCOVERs, relay agents
    uint16_t pxe = 4011;    // REQUESTs sent to a proxy
    uint16_t client = 68;   // broadcast and default unicast replies
};

class ProxyDHCPServer {
public:
    explicit ProxyDHCPServer(std::shared_ptr<Store> store, ProxyDHCPPorts ports = {});
    ~ProxyDHCPServer();
    ProxyDHCPServer(const ProxyDHCPServer&) = delete;
    ProxyDHCPServer& operator=(const ProxyDHCPServer&) = delete;

    // Opens the sockets and starts serving; success when already running.
    // Fails only when no port-4011 socket could be opened.
    Error Start();
    // Closes every socket; returns once no request is being handled.
    // Harmless when not running. Must not be called from a reply path.
    void Stop();
    ProxyDHCPStatus Status() const;

    // Waits until every boot recorded so far has been written to the
    // store (tests and orderly shutdown).
    void FlushRecords();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmio
