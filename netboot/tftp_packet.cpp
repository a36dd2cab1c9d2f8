/*
 * Decodes TFTP requests and builds the option, error and data headers sent in return. A request
 * body is split at its NUL bytes into a file name, a mode and an option map. That map and the
 * file's size then pass through a table of rules, which fill in the transfer settings and list
 * what the OACK confirms. No state is kept between calls, and malformed input gives empty or
 * default results, not an error.
 */
#include "netboot/tftp_packet.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace velmio {
namespace {

// Decimal integer with an optional sign, digits only, no overflow.
bool parseDecimal(std::string_view s, int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    // from_chars accepts a minus sign itself, so without this digit check "--5" would lose one
    // sign above and pass as 5.
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    auto [p, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || p != last) return false;
    if (neg) out = -out;
    return true;
}

// The views point into s, whose bytes must outlive them. What follows the last NUL is a part even
// when empty: "a\0b\0" gives "a", "b" and "".
std::vector<std::string_view> splitNUL(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    for (;;) {
        size_t j = s.find('\0', i);
        if (j == std::string_view::npos) {
            parts.push_back(s.substr(i));
            return parts;
        }
        parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
}

void putU16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xff));
}

}  // namespace

uint16_t tftpOpcode(std::string_view packet) {
    if (packet.size() < 2) return 0;
    // The casts stop a byte of 0x80 or more from being sign-extended where char is signed, which
    // would corrupt the high byte.
    return uint16_t((uint8_t(packet[0]) << 8) | uint8_t(packet[1]));
}

TFTPRequest parseRRQ(std::string_view body) {
    TFTPRequest req;
    const auto parts = splitNUL(body);
    if (parts.size() < 2) return req;
    req.filename = std::string(parts[0]);
    req.mode = std::string(parts[1]);
    // Options are name and value pairs; an unpaired last part, such as the empty one after the
    // final NUL, is dropped.
    for (size_t i = 2; i + 1 < parts.size(); i += 2) {
        std::string name = unicodeLower(trimSpace(parts[i]));
        if (name.empty()) continue;
        // A repeated option keeps its last value.
        req.options[name] = trimmed(parts[i + 1]);
    }
    return req;
}

namespace {

// One row per option the server acknowledges, in the order they appear in
// the OACK. A row returns the acknowledged value, or nothing to leave the
// option out (the default then applies).
struct OptionRule {
    std::string_view name;
    std::optional<int64_t> (*accept)(std::string_view value, uint64_t fileSize, TFTPNegotiation& n);
};

std::optional<int64_t> acceptBlockSize(std::string_view value, uint64_t, TFTPNegotiation& n) {
    int64_t v = 0;
    // A size out of range is declined, not clamped: 65464 leaves blocks at 512 bytes and blksize
    // out of the OACK.
    if (!parseDecimal(value, v) || v < kTFTPMinBlockSize || v > kTFTPMaxBlockSize) return std::nullopt;
    n.blockSize = size_t(v);
    return v;
}

std::optional<int64_t> acceptTransferSize(std::string_view, uint64_t fileSize, TFTPNegotiation&) {
    return int64_t(fileSize);
}

// A client may ask for any window up to 65535 blocks; a larger one than
// the server sends is answered with the server's largest.
std::optional<int64_t> acceptWindow(std::string_view value, uint64_t, TFTPNegotiation& n) {
    int64_t v = 0;
    if (!parseDecimal(value, v) || v < 1 || v > kTFTPMaxRequestedWindow) return std::nullopt;
    n.windowSize = int(std::min(v, kTFTPMaxWindow));
    return n.windowSize;
}

constexpr OptionRule kOptionRules[] = {
    {"blksize", acceptBlockSize},
    {"tsize", acceptTransferSize},
    {"windowsize", acceptWindow},
};

}  // namespace

TFTPNegotiation negotiateOptions(const std::map<std::string, std::string>& options, uint64_t fileSize) {
    TFTPNegotiation n;
    for (const OptionRule& rule : kOptionRules) {
        auto it = options.find(std::string(rule.name));
        if (it == options.end()) continue;
        // An accepting rule also stores its setting in n, so the transfer uses the same value the
        // client is told.
        if (auto v = rule.accept(it->second, fileSize, n)) n.acked.emplace_back(rule.name, std::to_string(*v));
    }
    return n;
}

std::string buildOACK(const std::vector<std::pair<std::string, std::string>>& options) {
    std::string out;
    putU16(out, kTFTPOAck);
    for (const auto& [name, value] : options) {
        out += name;
        out.push_back('\0');
        out += value;
        out.push_back('\0');
    }
    return out;
}

std::string buildTFTPError(uint16_t code, std::string_view message) {
    std::string out;
    putU16(out, kTFTPError);
    putU16(out, code);
    out += message;
    out.push_back('\0');
    return out;
}

void putDataHeader(unsigned char out[4], uint64_t block) {
    out[0] = 0;
    out[1] = kTFTPData;
    // Block 65537 goes out as 00 03 00 01, so block numbers pass through 0 after 65535.
    out[2] = uint8_t((block >> 8) & 0xff);
    out[3] = uint8_t(block & 0xff);
}

}  // namespace velmio
