#include "netboot/tftp_packet.hpp"

#include "platform/utf8.hpp"

#include <charconv>

namespace velmio {
namespace {

// Decimal integer with an optional sign, digits only, no overflow.
bool parseDecimal(std::string_view s, int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() < '0' || s.front() > '9') return false;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    auto [p, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || p != last) return false;
    if (neg) out = -out;
    return true;
}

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
    return uint16_t((uint8_t(packet[0]) << 8) | uint8_t(packet[1]));
}

TFTPRequest parseRRQ(std::string_view body) {
    TFTPRequest req;
    const auto parts = splitNUL(body);
    if (parts.size() < 2) return req;
    req.filename = std::string(parts[0]);
    req.mode = std::string(parts[1]);
    for (size_t i = 2; i + 1 < parts.size(); i += 2) {
        std::string name = unicodeLower(trimSpace(parts[i]));
        if (name.empty()) continue;
        req.options[name] = trimmed(parts[i + 1]);
    }
    return req;
}

TFTPNegotiation negotiateOptions(const std::map<std::string, std::string>& options, uint64_t fileSize) {
    TFTPNegotiation n;
    int64_t v = 0;
    if (auto it = options.find("blksize"); it != options.end() && parseDecimal(it->second, v) &&
                                           v >= kTFTPMinBlockSize && v <= kTFTPMaxBlockSize) {
        n.blockSize = size_t(v);
        n.acked.emplace_back("blksize", std::to_string(v));
    }
    if (options.count("tsize")) n.acked.emplace_back("tsize", std::to_string(fileSize));
    if (auto it = options.find("windowsize");
        it != options.end() && parseDecimal(it->second, v) && v >= 1 && v <= kTFTPMaxWindow) {
        n.windowSize = int(v);
        n.acked.emplace_back("windowsize", std::to_string(v));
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
    out[2] = uint8_t((block >> 8) & 0xff);
    out[3] = uint8_t(block & 0xff);
}

}  // namespace velmio
