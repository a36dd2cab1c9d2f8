#pragma once
// TFTP wire format: read-request parsing, option negotiation and the
// packets the server builds. Pure functions over bytes.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmio {

enum TFTPOpcode : uint16_t {
    kTFTPRead = 1,
    kTFTPWrite = 2,
    kTFTPData = 3,
    kTFTPAck = 4,
    kTFTPError = 5,
    kTFTPOAck = 6,
};

inline constexpr size_t kTFTPDefaultBlockSize = 512;
inline constexpr int64_t kTFTPMinBlockSize = 8;
inline constexpr int64_t kTFTPMaxBlockSize = 16384;
inline constexpr int kTFTPDefaultWindow = 1;
inline constexpr int64_t kTFTPMaxWindow = 16;            // the most blocks sent per window
inline constexpr int64_t kTFTPMaxRequestedWindow = 65535;  // the largest window a client may ask for

struct TFTPRequest {
    std::string filename;                        // as sent, not yet sanitised
    std::string mode;                            // read and ignored: every file goes as binary
    std::map<std::string, std::string> options;  // names trimmed and lower-cased, values trimmed
};

// Opcode of a datagram, 0 when it is shorter than two bytes.
uint16_t tftpOpcode(std::string_view packet);
// The bytes after the opcode of an RRQ (or WRQ).
TFTPRequest parseRRQ(std::string_view body);

struct TFTPNegotiation {
    size_t blockSize = kTFTPDefaultBlockSize;
    int windowSize = kTFTPDefaultWindow;
    // Acknowledged options in the order blksize, tsize, windowsize; empty
    // when the client asked for nothing usable (then no OACK is sent).
    std::vector<std::pair<std::string, std::string>> acked;
};
TFTPNegotiation negotiateOptions(const std::map<std::string, std::string>& options, uint64_t fileSize);

std::string buildOACK(const std::vector<std::pair<std::string, std::string>>& options);
std::string buildTFTPError(uint16_t code, std::string_view message);
// The four-byte header of DATA block `block` (written modulo 65536).
void putDataHeader(unsigned char out[4], uint64_t block);

}  // namespace velmio
