/*
 * Brings loosely typed text to one canonical form; input that cannot be used gives an empty
 * result, a default or, in parseIPv4Text, false. NormalizeBindIPs passes its entries through
 * parseIPv4Text, and bindIPMarker then reads the finished list. LocaleForLanguage likewise goes
 * through NormalizeLanguage, so it needs no input check of its own. No call depends on an earlier
 * one or leaves state behind.
 */
#include "store/normalize.hpp"

#include "platform/ip_text.hpp"
#include "platform/utf8.hpp"

#include <array>
#include <cstring>

namespace velmio {

namespace {

bool isHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only a is lowered, so b must already be in lower case.
bool equalFoldASCII(std::string_view a, std::string_view b) { return asciiLower(a) == b; }

// Strict dotted quad: four decimal octets 0-255, no leading zeros, no
// signs or blanks (what a hand-typed address must look like to be used).
bool parseDottedQuad(std::string_view s, std::array<unsigned, 4>& octets) {
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != '.') return false;
            ++pos;
        }
        size_t start = pos;
        unsigned v = 0;
        // Reads at most three digits, so v stays within 999; the fourth digit of "1234" then fails
        // as a missing dot or as leftover text.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
            v = v * 10 + unsigned(s[pos] - '0');
            ++pos;
        }
        size_t n = pos - start;
        if (n == 0 || v > 255) return false;
        if (n > 1 && s[start] == '0') return false;
        octets[size_t(i)] = v;
    }
    return pos == s.size();
}

std::string dotted(const std::array<unsigned, 4>& o) {
    return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
           std::to_string(o[3]);
}

}  // namespace

// Splits at colons after turning dashes into them and pads one-digit parts: "0-1a-2b-3c-4d-5e"
// becomes "00:1A:2B:3C:4D:5E". Twelve digits without separators form one overlong part and are
// refused.
std::string NormalizeMAC(std::string_view s) {
    std::string u = asciiUpper(trimSpace(s));
    for (char& c : u)
        if (c == '-') c = ':';
    std::string out;
    out.reserve(17);
    int parts = 0;
    size_t start = 0;
    while (true) {
        size_t end = u.find(':', start);
        std::string_view part = std::string_view(u).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (++parts > 6) return {};
        std::string p(part);
        if (p.size() == 1) p.insert(p.begin(), '0');
        if (p.size() != 2 || !isHexUpper(p[0]) || !isHexUpper(p[1])) return {};
        if (!out.empty()) out.push_back(':');
        out += p;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (parts != 6) return {};
    // All zeros and the broadcast address identify no single device.
    if (out == "00:00:00:00:00:00" || out == "FF:FF:FF:FF:FF:FF") return {};
    return out;
}

std::string NormalizeLanguage(std::string_view s) {
    std::string l = unicodeLower(trimSpace(s));
    if (l.size() < 2) return "it";
    // Region suffixes fall away here: "en-US" is compared as "en".
    l.resize(2);
    static const char* const known[] = {"de", "en", "es", "fr", "it", "pt"};
    for (const char* k : known)
        if (l == k) return l;
    return "it";
}

std::string NormalizeKeyboardLayout(std::string_view s) {
    std::string l = unicodeLower(trimSpace(s));
    static const char* const known[] = {"be", "ch", "de", "es", "fr", "gb", "it", "pt", "us"};
    for (const char* k : known)
        if (l == k) return l;
    // There is no cut to two letters here: "de-ch" matches nothing and becomes "it".
    return "it";
}

std::string LocaleForLanguage(std::string_view s) {
    std::string l = NormalizeLanguage(s);
    if (l == "de") return "de_DE.UTF-8";
    if (l == "en") return "en_US.UTF-8";
    if (l == "es") return "es_ES.UTF-8";
    if (l == "fr") return "fr_FR.UTF-8";
    if (l == "pt") return "pt_PT.UTF-8";
    return "it_IT.UTF-8";
}

std::string NormalizeGroupKey(std::string_view s) { return unicodeLower(trimSpace(s)); }

bool parseIPv4Text(std::string_view s, std::string& out) {
    std::array<unsigned, 4> o{};
    if (parseDottedQuad(s, o)) {
        out = dotted(o);
        return true;
    }
    // IPv6 text: only the IPv4-mapped form (::ffff:a.b.c.d) has an IPv4 form.
    if (s.find(':') == std::string_view::npos || s.size() > 64) return false;
    auto b = platform::parseIPv6Text(s);
    if (!b) return false;
    // Ten zero bytes and two 0xff bytes mark the IPv4-mapped range; the IPv4 address is in the
    // last four.
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b->data(), prefix, 12) != 0) return false;
    out = dotted({(*b)[12], (*b)[13], (*b)[14], (*b)[15]});
    return true;
}

std::vector<std::string> NormalizeBindIPs(std::string_view bindIP, const std::vector<std::string>& bindIPs) {
    std::vector<std::string> list;
    auto consider = [&list](std::string_view raw) {
        std::string_view t = trimSpace(raw);
        if (t.empty() || equalFoldASCII(t, "auto") || equalFoldASCII(t, "multi")) return;
        std::string d;
        if (!parseIPv4Text(t, d)) return;
        for (const auto& have : list)
            if (have == d) return;
        list.push_back(std::move(d));
    };
    for (const auto& e : bindIPs) consider(e);
    // bindIP counts only when bindIPs gave no usable address, which includes a list full of
    // unusable entries.
    if (list.empty()) consider(bindIP);
    return list;
}

// The "auto" and "multi" returned here are skipped by NormalizeBindIPs, so a stored marker can be
// passed back as bindIP without becoming an address.
std::string bindIPMarker(const std::vector<std::string>& bindList) {
    if (bindList.empty()) return "auto";
    if (bindList.size() == 1) return bindList.front();
    return "multi";
}

std::string sanitizeHostname(std::string_view s) {
    std::string_view t = trimSpace(s);
    std::string out;
    out.reserve(t.size());
    for (char c : t) {
        if (c == ' ' || c == '_') out.push_back('-');
        else if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            out.push_back(c);
        // everything else, "." and every byte of a non-ASCII character included, is dropped
    }
    size_t b = out.find_first_not_of('-');
    if (b == std::string::npos) return {};
    size_t e = out.find_last_not_of('-');
    out = out.substr(b, e - b + 1);
    // Only ASCII is left by now, so the cut cannot split a character.
    if (out.size() > 63) out.resize(63);
    return out;
}

int64_t clampVolume(int64_t v) {
    if (v < 0) return 0;
    if (v > 100) return 100;
    return v;
}

}  // namespace velmio
