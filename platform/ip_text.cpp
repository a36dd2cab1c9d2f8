/*
 * Parses IPv6 text into 16 bytes in network order. parseIPv6Text cuts the text at "::", has
 * groups() turn each side into bytes, with dottedTail() for a closing IPv4 part, and leaves zeros
 * in the gap. The helpers may append bytes before they fail, so their output counts only when they
 * return true.
 */
#include "platform/ip_text.hpp"

#include <vector>

namespace velmio::platform {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a.b.c.d" with decimal parts 0-255 and no leading zeros, as inet_pton
// takes it.
bool dottedTail(std::string_view s, std::vector<uint8_t>& out) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
        size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
        out.push_back(uint8_t(v));
        if (++parts < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    return i == s.size();
}

// The groups on one side of "::", in order; false on malformed text.
bool groups(std::string_view s, std::vector<uint8_t>& out, bool allowTail) {
    if (s.empty()) return true;
    size_t i = 0;
    for (;;) {
        size_t end = s.find(':', i);
        std::string_view g = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        // A dotted part is accepted only as the last group, where it adds four bytes instead of
        // two.
        if (end == std::string_view::npos && allowTail && g.find('.') != std::string_view::npos)
            return dottedTail(g, out);
        // An empty group means a stray colon at the start or end.
        if (g.empty() || g.size() > 4) return false;
        unsigned v = 0;
        for (char c : g) {
            int h = hexValue(c);
            if (h < 0) return false;
            v = v << 4 | unsigned(h);
        }
        // High byte first: "db8" gives 0x0d, 0xb8.
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
        if (end == std::string_view::npos) return true;
        i = end + 1;
    }
}

}  // namespace

std::optional<std::array<uint8_t, 16>> parseIPv6Text(std::string_view s) {
    if (s.size() > 45) return std::nullopt;
    std::vector<uint8_t> head, tail;
    size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        if (!groups(s, head, true) || head.size() != 16) return std::nullopt;
    } else {
        // Searching from gap + 1 also catches ":::", where the second match overlaps the first.
        if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        if (!groups(s.substr(0, gap), head, false) || !groups(s.substr(gap + 2), tail, true)) return std::nullopt;
        if (head.size() + tail.size() > 14) return std::nullopt;  // "::" stands for one group at least
    }
    std::array<uint8_t, 16> out{};
    std::copy(head.begin(), head.end(), out.begin());
    // The tail is aligned to the end: "fe80::1" gives fe 80, twelve zero bytes, then 00 01.
    std::copy(tail.begin(), tail.end(), out.end() - tail.size());
    return out;
}

}  // namespace velmio::platform
