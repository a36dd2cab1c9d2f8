/*
 * Builds a double-quoted, escaped copy of a string in one left-to-right pass: bytes from 0x80 up
 * go through the UTF-8 decoder, the rest through a table of short escapes. Empty input gives just
 * the two quotes.
 */
#include "platform/goformat.hpp"

#include "platform/utf8.hpp"

#include <fmt/format.h>

namespace velmio {

std::string goQuote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t len = 0;
            char32_t cp = 0;
            if (decodeUTF8(s.substr(i), cp, len) && cp != 0xFFFD) {
                if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
                    // Non-printing code points are escaped as Go does.
                    if (cp <= 0xFFFF) out += fmt::format("\\u{:04x}", uint32_t(cp));
                    else out += fmt::format("\\U{:08x}", uint32_t(cp));
                } else {
                    out.append(s.substr(i, len));
                }
                i += len;
            } else {
                // Only the one undecodable byte is consumed, so decoding resumes at the next: 0xFF
                // followed by a valid "é" gives \xff and then é.
                out += fmt::format("\\x{:02x}", c);
                i += 1;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            // Control bytes without a short escape, such as 0x1B, become \x1b.
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
            else out.push_back(char(c));
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

}  // namespace velmio
