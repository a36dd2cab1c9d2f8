#pragma once
// A command-line parser with the conventions of Go's flag package: one or
// two leading dashes, "-name value" or "-name=value", boolean flags alone or
// "-name=true/false", parsing stops at the first non-flag argument and at
// "--", and the usage listing has the layout of flag.PrintDefaults.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmio {

class FlagSet {
public:
    enum class Kind { Bool, Int, String };

    struct Flag {
        std::string name;
        Kind kind;
        std::string usage;
        std::string defValue;  // text of the default, as Go prints it
        bool* boolTarget = nullptr;
        int64_t* intTarget = nullptr;
        std::string* stringTarget = nullptr;
    };

    enum class Outcome { Ok, Help, Error };

    struct ParseResult {
        Outcome outcome = Outcome::Ok;
        std::string error;              // Go's message, without line break
        std::vector<std::string> rest;  // the arguments after the flags
    };

    // The targets receive their defaults at once and must outlive the set.
    void boolVar(bool* target, std::string name, bool def, std::string usage);
    void intVar(int64_t* target, std::string name, int64_t def, std::string usage);
    void stringVar(std::string* target, std::string name, std::string def, std::string usage);

    // args excludes the program name. Later occurrences of a flag win.
    ParseResult parse(const std::vector<std::string>& args);

    // "Usage of PROGRAM:" followed by one entry per flag, in the order the
    // flags were defined.
    std::string usage(std::string_view program) const;

private:
    Flag* find(std::string_view name);
    std::vector<Flag> flags_;
};

// strconv.ParseInt(s, 0, 64): sign, 0x/0o/0b or leading-zero octal prefixes
// and underscores between digits. Returns "" on success, else "parse error"
// or "value out of range" (the texts of Go's flag package).
std::string parseGoInt(std::string_view s, int64_t& out);
// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
bool parseGoBool(std::string_view s, bool& out);

}  // namespace velmio
