/*
 * Decodes and encodes UTF-8 one code point at a time, and builds trimming and case changes on
 * that. The Unicode case functions run each code point through a mapping and encode the result
 * again, while the ASCII ones work on bytes alone. Invalid input is no error here: case mapping
 * copies such bytes as they are, and trimming stops at them.
 */
#include "platform/utf8.hpp"

#include "platform/case_runs.hpp"

namespace velmio {

bool decodeUTF8(std::string_view s, char32_t& cp, size_t& len) {
    // Set before any check, so that a caller can step over one bad byte after a failure; cp is
    // left unset then.
    len = 1;
    if (s.empty()) return false;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) { cp = c; return true; }
    size_t n;
    char32_t v;
    if ((c & 0xE0) == 0xC0) { n = 2; v = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; v = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; v = c & 0x07; }
    else return false;
    if (s.size() < n) return false;
    for (size_t i = 1; i < n; ++i) {
        unsigned char d = static_cast<unsigned char>(s[i]);
        if ((d & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        v = (v << 6) | (d & 0x3F);
    }
    // Reject overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000)) return false;
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    cp = v;
    len = n;
    return true;
}

void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) out.push_back(char(cp));
    else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

namespace {

bool isUnicodeSpace(char32_t c) {
    switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// The runs must be sorted by lo, since the search stops at the first run that begins after c. A
// stride of 2 serves alphabets where upper and lower case alternate: in a run from 0x100, 0x102 is
// shifted and 0x101 is not. Without a match c comes back unchanged.
template <size_t N>
char32_t mapCase(const detail::CaseRun (&runs)[N], char32_t c) {
    for (const detail::CaseRun& r : runs) {
        if (c < r.lo) break;
        if (c <= r.hi && (c - r.lo) % r.stride == 0) return char32_t(int32_t(c) + r.delta);
    }
    return c;
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        size_t len;
        if (decodeUTF8(s.substr(i), cp, len)) appendUTF8(out, f(cp));
        else out.push_back(s[i]);
        i += len;
    }
    return out;
}

char32_t lowerRune(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return mapCase(detail::kLowerRuns, c);
}

char32_t upperRune(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return mapCase(detail::kUpperRuns, c);
}

}  // namespace

// The result is a view into s, so it is valid only as long as the text behind s.
std::string_view trimSpace(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        char32_t cp;
        size_t len;
        if (!decodeUTF8(s.substr(b), cp, len) || !isUnicodeSpace(cp)) break;
        b += len;
    }
    size_t e = s.size();
    while (e > b) {
        // Walk back to the start of the last code point.
        size_t st = e - 1;
        while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
        char32_t cp;
        size_t len;
        // The code point must fill the whole stretch up to e. In "a", blank, 0x80 the walk back
        // stops at the blank, which decodes with length 1 of 2; without this test the stray byte
        // would be cut off with it.
        if (!decodeUTF8(s.substr(st, e - st), cp, len) || len != e - st || !isUnicodeSpace(cp)) break;
        e = st;
    }
    return s.substr(b, e - b);
}

std::string singleLine(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Bytes from 0x80 up stay as they are, so multi-byte sequences survive.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return out;
}

std::string unicodeLower(std::string_view s) { return mapRunes(s, lowerRune); }

// Upper first, then lower, joins letters that share a capital: final sigma U+03C2 and sigma U+03C3
// both go through U+03A3 and end as U+03C3.
std::string foldCase(std::string_view s) {
    return mapRunes(s, [](char32_t c) { return lowerRune(upperRune(c)); });
}

}  // namespace velmio
