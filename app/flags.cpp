/*
 * Registers flags that each point at a caller's variable, then walks the argument list once and
 * writes the parsed values straight through those pointers. Registration comes first, since
 * parsing looks names up in the same list that drives the usage text. The number and boolean
 * readers at the end report failure to the parser, which turns it into an error result and stops.
 * Values assigned before a failure stay assigned, so a caller has to look at the outcome before
 * using them.
 */
#include "app/flags.hpp"

#include "platform/goformat.hpp"

#include <fmt/format.h>

#include <limits>

namespace velmio {

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
    *target = def;
    flags_.push_back(Flag{std::move(name), Kind::Bool, std::move(usage), def ? "true" : "false", target});
}

void FlagSet::intVar(int64_t* target, std::string name, int64_t def, std::string usage) {
    *target = def;
    Flag f{std::move(name), Kind::Int, std::move(usage), std::to_string(def)};
    f.intTarget = target;
    flags_.push_back(std::move(f));
}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
    *target = def;
    // The target has already received its copy of def, so the text can be moved from here.
    Flag f{std::move(name), Kind::String, std::move(usage), std::move(def)};
    f.stringTarget = target;
    flags_.push_back(std::move(f));
}

// The pointer leads into the vector and holds only until another flag is added. With duplicate
// names the first one defined is found.
FlagSet::Flag* FlagSet::find(std::string_view name) {
    for (auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
    ParseResult res;
    size_t i = 0;
    auto fail = [&](std::string msg) {
        res.outcome = Outcome::Error;
        res.error = std::move(msg);
        return res;
    };
    while (i < args.size()) {
        const std::string& s = args[i];
        // A lone "-" is shorter than two characters and so counts as an ordinary argument.
        if (s.size() < 2 || s[0] != '-') break;  // first non-flag argument
        size_t dashes = 1;
        if (s[1] == '-') {
            dashes = 2;
            if (s.size() == 2) {  // "--" ends the flags and is consumed
                ++i;
                break;
            }
        }
        std::string name = s.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
        // From here i points at the argument after the flag, which may turn out to be its value.
        ++i;

        bool hasValue = false;
        std::string value;
        // Splits at the first '=' only: "-a=b=c" gives name "a" and value "b=c". With "-a=" the
        // value is empty but hasValue is set, so the next argument is not consumed.
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            hasValue = true;
            name.resize(eq);
        }

        Flag* f = find(name);
        if (!f) {
            // Reached only when the lookup fails, so a defined flag named "help" or "h" takes
            // precedence.
            if (name == "help" || name == "h") {
                res.outcome = Outcome::Help;
                return res;
            }
            return fail("flag provided but not defined: -" + name);
        }

        // A boolean never takes the next argument: "-console false" sets true, and parsing then
        // stops at "false".
        if (f->kind == Kind::Bool) {
            bool b = true;
            if (hasValue && !parseGoBool(value, b))
                return fail(fmt::format("invalid boolean value {} for -{}: parse error", goQuote(value), name));
            *f->boolTarget = b;
            continue;
        }
        if (!hasValue) {
            if (i >= args.size()) return fail("flag needs an argument: -" + name);
            // Taken whatever it looks like, even with a leading dash, so "-n -1" can pass a
            // negative number.
            value = args[i++];
        }
        if (f->kind == Kind::Int) {
            int64_t n = 0;
            if (std::string err = parseGoInt(value, n); !err.empty())
                return fail(fmt::format("invalid value {} for flag -{}: {}", goQuote(value), name, err));
            *f->intTarget = n;
        } else {
            *f->stringTarget = value;
        }
    }
    res.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return res;
}

std::string FlagSet::usage(std::string_view program) const {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const auto& f : flags_) {
        // The type word added below counts towards the length test, so a one-letter boolean has
        // exactly 4 characters and stays on the line, while a one-letter int has 8 and breaks.
        std::string line = "  -" + f.name;
        if (f.kind == Kind::Int) line += " int";
        if (f.kind == Kind::String) line += " string";
        // One-letter names keep their help on the same line, as Go does.
        if (line.size() <= 4) line += "\t";
        else line += "\n    \t";
        for (char c : f.usage) {
            if (c == '\n') line += "\n    \t";
            else line.push_back(c);
        }
        // Only defaults that differ from the zero value are shown.
        bool zero = (f.kind == Kind::Bool && f.defValue == "false") || (f.kind == Kind::Int && f.defValue == "0") ||
                    (f.kind == Kind::String && f.defValue.empty());
        if (!zero) {
            if (f.kind == Kind::String) line += fmt::format(" (default {})", goQuote(f.defValue));
            else line += fmt::format(" (default {})", f.defValue);
        }
        out += line;
        out += '\n';
    }
    return out;
}

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // Larger than any base in use, so the caller's d >= base test rejects the character.
    return 99;
}

// Go's underscoreOK: underscores only between digits (or after a base
// prefix), never doubled, never at either end.
bool underscoreOK(std::string_view s) {
    char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        char l = static_cast<char>(s[1] | 0x20);
        if (l == 'b' || l == 'o' || l == 'x') {
            hex = l == 'x';
            i = 2;
            // The prefix counts as a digit, which makes "0x_1" acceptable.
            saw = '0';
        }
    }
    for (; i < s.size(); ++i) {
        char c = s[i];
        char l = static_cast<char>(c | 0x20);
        if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

// Accumulates the magnitude unsigned and applies the sign at the end; out is written only on
// success.
std::string parseGoInt(std::string_view s, int64_t& out) {
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return "parse error";
    unsigned base = 10;
    if (body[0] == '0') {
        // A prefix needs a digit after it: "0x" alone is read as octal, where 'x' is no digit, and
        // ends in a parse error.
        char l = body.size() >= 3 ? static_cast<char>(body[1] | 0x20) : '\0';
        if (l == 'x') base = 16, body.remove_prefix(2);
        else if (l == 'o') base = 8, body.remove_prefix(2);
        else if (l == 'b') base = 2, body.remove_prefix(2);
        else base = 8, body.remove_prefix(1);  // "0" alone leaves an empty body: zero
    }
    bool underscores = false;
    uint64_t n = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (char c : body) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        unsigned d = static_cast<unsigned>(digitValue(c));
        if (d >= base) return "parse error";
        // Rearranged from n * base + d > kMax, which could itself wrap.
        if (n > (kMax - d) / base) return "value out of range";
        n = n * base + d;
    }
    // The loop skipped the underscores, so "1__2" gave 12 and is refused only here. The check gets
    // s rather than body because it needs the prefix.
    if (underscores && !underscoreOK(s)) return "parse error";
    const uint64_t cutoff = uint64_t(1) << 63;
    // The negative side reaches one further: 9223372036854775808 is refused, but with a minus sign
    // it is the smallest int64_t. Negating while still unsigned avoids signed overflow for that
    // value.
    if ((!neg && n >= cutoff) || (neg && n > cutoff)) return "value out of range";
    out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return "";
}

bool parseGoBool(std::string_view s, bool& out) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        out = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace velmio
