// Command-line parsing with the conventions of Go's flag package, over the
// program's own six flags.
#include "app/cli.hpp"
#include "app/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmio {
namespace {

// The options and the parse result travel together, because a test needs both: the values set and
// the outcome, error text or remaining arguments.
struct Parsed {
    CliOptions opt;
    FlagSet::ParseResult res;
};

// Runs one parse on a fresh flag set and fresh options, so no value carries over between cases.
// The flags write into p.opt while parse runs. "/def" is the default data directory, so a case
// that expects "/def" shows that -data-dir was not set.
Parsed parseArgs(const std::vector<std::string>& args) {
    Parsed p;
    FlagSet fs;
    defineFlags(fs, p.opt, "/def");
    p.res = fs.parse(args);
    return p;
}

// The complete state expected after a successful parse. Every case states all the fields, so a
// flag that wrote into its neighbour's option would be caught too.
struct OkCase {
    std::vector<std::string> args;
    std::string dataDir;
    bool console;
    bool openAdmin;
    int64_t http;
    int64_t admin;
    std::string iso;
    std::vector<std::string> rest;
};

// The parser checks syntax only, not the range of a port: 70000 and -5 both come through as given.
// The base follows the prefix, so 0x1F90 gives 8080, 010 is octal and gives 8, and 0b11 gives 3. A
// port of 0 leaves the same value as a flag that was never passed.
TEST(Flags, AcceptedForms) {
    const std::vector<OkCase> cases = {
        {{}, "/def", false, false, 0, 0, "", {}},
        {{"-set-http-port", "8081"}, "/def", false, false, 8081, 0, "", {}},
        {{"--set-admin-port=9000", "-data-dir", "/d"}, "/d", false, false, 0, 9000, "", {}},
        {{"-console", "--open-admin"}, "/def", true, true, 0, 0, "", {}},
        {{"-console=false", "-open-admin=T"}, "/def", false, true, 0, 0, "", {}},
        {{"--console=0"}, "/def", false, false, 0, 0, "", {}},
        // A boolean never takes the next argument: "false" ends the flags.
        {{"-console", "false", "-open-admin"}, "/def", true, false, 0, 0, "", {"false", "-open-admin"}},
        // Go's base-0 integers: hex, octal, binary, underscores, signs.
        {{"-set-http-port", "0x1F90", "-set-admin-port", "010"}, "/def", false, false, 8080, 8, "", {}},
        {{"-set-http-port=0b11", "-set-admin-port=1_000"}, "/def", false, false, 3, 1000, "", {}},
        {{"-set-http-port", "+7", "-set-admin-port", "-5"}, "/def", false, false, 7, -5, "", {}},
        {{"-set-http-port", "70000"}, "/def", false, false, 70000, 0, "", {}},
        {{"-set-http-port", "0"}, "/def", false, false, 0, 0, "", {}},
        // The value of a text flag may itself look like a flag or hold '='.
        {{"-data-dir", "-console"}, "-console", false, false, 0, 0, "", {}},
        {{"-data-dir=/a=b", "-extract-iso="}, "/a=b", false, false, 0, 0, "", {}},
        {{"-extract-iso", "x.iso"}, "/def", false, false, 0, 0, "x.iso", {}},
        // The last occurrence wins.
        {{"-set-http-port", "1", "-set-http-port", "2"}, "/def", false, false, 2, 0, "", {}},
        // Parsing stops at the first non-flag, at a lone "-" and after "--".
        {{"run", "-console"}, "/def", false, false, 0, 0, "", {"run", "-console"}},
        {{"-", "-console"}, "/def", false, false, 0, 0, "", {"-", "-console"}},
        {{"--", "-console"}, "/def", false, false, 0, 0, "", {"-console"}},
        {{"-console", "x", "-nope"}, "/def", true, false, 0, 0, "", {"x", "-nope"}},
    };
    for (const auto& c : cases) {
        std::string label;
        // The joined arguments name the failing case in the output; the case without arguments has
        // an empty label.
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        Parsed p = parseArgs(c.args);
        // A failed parse ends the test here, with the parser's message, since the option values
        // below would mean little after it.
        ASSERT_EQ(p.res.outcome, FlagSet::Outcome::Ok) << p.res.error;
        EXPECT_EQ(p.opt.dataDir, c.dataDir);
        EXPECT_EQ(p.opt.console, c.console);
        EXPECT_EQ(p.opt.openAdmin, c.openAdmin);
        EXPECT_EQ(p.opt.setHTTPPort, c.http);
        EXPECT_EQ(p.opt.setAdminPort, c.admin);
        EXPECT_EQ(p.opt.extractISO, c.iso);
        EXPECT_EQ(p.res.rest, c.rest);
    }
}

// Messages name the flag with a single dash however it was typed, and an unknown flag loses its
// value: --nope=1 is reported as -nope. Names are case-sensitive, so -Console is unknown although
// -console is accepted just before it. 08 fails because a leading zero means octal, which has no
// digit 8, and 1__0 because underscores must stand singly between digits.
TEST(Flags, ErrorsCarryGoMessages) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-console", "-Console"}, "flag provided but not defined: -Console"},
        {{"-set-http-port", "abc"}, "invalid value \"abc\" for flag -set-http-port: parse error"},
        {{"-set-http-port="}, "invalid value \"\" for flag -set-http-port: parse error"},
        {{"-set-admin-port", "1__0"}, "invalid value \"1__0\" for flag -set-admin-port: parse error"},
        {{"-set-admin-port", "0x"}, "invalid value \"0x\" for flag -set-admin-port: parse error"},
        {{"-set-admin-port", "08"}, "invalid value \"08\" for flag -set-admin-port: parse error"},
        {{"-set-http-port", "9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -set-http-port: value out of range"},
        {{"-set-http-port"}, "flag needs an argument: -set-http-port"},
        {{"-data-dir"}, "flag needs an argument: -data-dir"},
        {{"-console=yes"}, "invalid boolean value \"yes\" for -console: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const auto& [args, msg] : cases) {
        // Indexing is fine here because each case has at least one argument.
        SCOPED_TRACE(args[0]);
        Parsed p = parseArgs(args);
        EXPECT_EQ(p.res.outcome, FlagSet::Outcome::Error);
        EXPECT_EQ(p.res.error, msg);
    }
}

// parseGoInt returns an empty string on success and the reason on failure, with the number in n.
// The smallest value has a magnitude of 2^63, one more than the largest positive value, so both
// limits need their own check: -9223372036854775808 is accepted and -9223372036854775809 is not.
// The last input has 23 digits and would not fit an unsigned 64-bit integer either.
TEST(Flags, IntegerLimits) {
    int64_t n = 0;
    EXPECT_EQ(parseGoInt("9223372036854775807", n), "");
    EXPECT_EQ(n, INT64_MAX);
    EXPECT_EQ(parseGoInt("-9223372036854775808", n), "");
    EXPECT_EQ(n, INT64_MIN);
    EXPECT_EQ(parseGoInt("-9223372036854775809", n), "value out of range");
    EXPECT_EQ(parseGoInt("99999999999999999999999", n), "value out of range");
}

// Help wins as soon as it is reached: the valid -console before it does not matter, and the
// undefined -nope after it would give an error if parsing went on. A value, as in -help=x, makes
// no difference.
TEST(Flags, HelpInAnyForm) {
    for (std::string a : {"-h", "-help", "--help", "--h", "-help=x"}) {
        SCOPED_TRACE(a);
        EXPECT_EQ(parseArgs({"-console", a, "-nope"}).res.outcome, FlagSet::Outcome::Help);
    }
}

// Text flags show "string", integers "int" and booleans no type at all. Text defaults are quoted,
// while empty, zero and false defaults are left out, which is why -extract-iso and the port flags
// show none.
TEST(Flags, UsageListing) {
    CliOptions opt;
    FlagSet fs;
    defineFlags(fs, opt, "/var/lib/VelmioServer");
    EXPECT_EQ(fs.usage("velmio-server"),
              "Usage of velmio-server:\n"
              "  -data-dir string\n"
              "    \tCartella dati e configurazioni del server PXE (default \"/var/lib/VelmioServer\")\n"
              "  -console\n"
              "    \tEsegui in primo piano da console invece che come Servizio Windows\n"
              "  -open-admin\n"
              "    \tApre il Pannello Web di Gestione nel browser predefinito\n"
              "  -set-http-port int\n"
              "    \tImposta la porta HTTP PXE/API (1-65535) in config.json ed esce\n"
              "  -set-admin-port int\n"
              "    \tImposta la porta Console Web Admin (1-65535) in config.json ed esce\n"
              "  -extract-iso string\n"
              "    \tEstrae un file .iso nella cartella pxeroot ed esce (test/CLI)\n"
              "  -release-manifest-url string\n"
              "    \tIndirizzo del manifest delle versioni pubblicate (vuoto o off: nessun controllo aggiornamenti) "
              "(default \"https://www.velmio.it/downloads/version.json\")\n"
              "  -release-download-url string\n"
              "    \tPagina di download delle versioni, mostrata dalla Console (default "
              "\"https://www.velmio.it/downloads/\")\n");
}

// A boolean with a one-letter name fits its help on the same line after a tab; longer names put it
// on the next. Flags are listed in the order they were defined, since sorting would put port
// before v. The defaults shown come from the arguments, not from b and n, which start as false and
// 0. A line break in the help text gets the same indent, and the default follows the last line.
TEST(Flags, UsageShowsNonZeroDefaultsAndShortNames) {
    bool b = false;
    int64_t n = 0;
    FlagSet fs;
    fs.boolVar(&b, "v", true, "verbose");
    fs.intVar(&n, "port", 8080, "port\nsecond line");
    EXPECT_EQ(fs.usage("p"),
              "Usage of p:\n"
              "  -v\tverbose (default true)\n"
              "  -port int\n"
              "    \tport\n"
              "    \tsecond line (default 8080)\n");
}

}  // namespace
}  // namespace velmio
