#pragma once
// One TFTP request served to completion on the calling thread: the adapter
// facing the client, the virtual or disk file, option negotiation and the
// windowed data transfer. Internal to the TFTP server.
#include "netboot/tftp_server.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace velmio {

struct TFTPRequestEnv {
    std::shared_ptr<Store> store;
    TFTPServer::BoolFn http80Check;
    TFTPServer::PortFn httpPortFn;
};

// The file a request resolved to: a generated menu held in memory, or an
// open disk file read block by block at its offset.
struct TFTPSource {
    std::string memory;
    int fd = -1;
    uint64_t size = 0;

    TFTPSource() = default;
    TFTPSource(TFTPSource&& o) noexcept;
    TFTPSource& operator=(TFTPSource&& o) noexcept;
    TFTPSource(const TFTPSource&) = delete;
    TFTPSource& operator=(const TFTPSource&) = delete;
    ~TFTPSource();

    // Up to len bytes from offset off; fewer at end of file. A read error
    // is returned as an error value.
    Result<size_t> readAt(uint64_t off, char* buf, size_t len) const;
};

// Maps a sanitised name to a generated menu or a file under the boot root.
Result<TFTPSource> openVirtualOrDiskFile(const TFTPRequestEnv& env, const std::string& name,
                                         const std::string& clientIP);

// Handles one datagram that arrived on the listening port.
void handleTFTPPacket(const TFTPRequestEnv& env, const std::string& packet, const std::string& clientIP,
                      uint16_t clientPort);

}  // namespace velmio
