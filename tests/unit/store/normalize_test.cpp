/*
 * Checks the functions that turn free text into canonical MAC addresses, language and keyboard
 * codes, IPv4 addresses, bind lists and host names. Inputs and wanted results are mostly kept in
 * tables whose rows do not depend on each other. Bad input gives an empty result, a default or
 * false, so callers must check for these.
 */
#include "store/normalize.hpp"

#include <gtest/gtest.h>

using namespace velmio;

// An address needs six groups of one or two hex digits, split by colons or dashes. A single digit
// gets a leading zero, so "1-2-3-4-5-6" becomes "01:02:03:04:05:06". The all-zero and all-FF
// addresses are refused although they are well formed.
TEST(NormalizeMAC, Table) {
    struct { const char* in; const char* want; } cases[] = {
        {"  aa:bb:cc:dd:ee:ff \t", "AA:BB:CC:DD:EE:FF"},
        {"1-2-3-4-5-6", "01:02:03:04:05:06"},
        {"aa-bb-cc-d-ee-ff", "AA:BB:CC:0D:EE:FF"},
        {"aabbccddeeff", ""},
        {"aa:bb:cc:dd:ee", ""},
        {"aa:bb:cc:dd:ee:fg", ""},
        {"aaa:bb:cc:dd:ee:ff", ""},
        {"aa:bb:cc:dd:ee:ff:00", ""},
        {"aa:bb::dd:ee:ff", ""},
        {"aa.bb.cc.dd.ee.ff", ""},
        {"00-00-00-00-00-00", ""},
        {"ff:ff:ff:ff:ff:ff", ""},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(NormalizeMAC(c.in), c.want) << c.in;
}

// A language is judged by its first two letters, a keyboard by the whole trimmed code. So
// "english" gives "en" but "portuguese" starts with "po" and falls back to "it", and "us-intl" is
// no keyboard.
TEST(NormalizeLanguageAndKeyboard, Table) {
    struct { const char* in; const char* lang; const char* kbd; } cases[] = {
        {"FR", "fr", "fr"},
        {"pt-BR", "pt", "it"},
        {"portuguese", "it", "it"},
        {"english", "en", "it"},
        {"e", "it", "it"},
        {"", "it", "it"},
        {"  GB ", "it", "gb"},
        {"uk", "it", "it"},
        {"de_CH", "de", "it"},
        {"us-intl", "it", "it"},
        {" us", "it", "us"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(NormalizeLanguage(c.in), c.lang) << c.in;
        EXPECT_EQ(NormalizeKeyboardLayout(c.in), c.kbd) << c.in;
    }
    EXPECT_EQ(LocaleForLanguage("EN-gb"), "en_US.UTF-8");
    EXPECT_EQ(LocaleForLanguage("xx"), "it_IT.UTF-8");
    EXPECT_EQ(LocaleForLanguage("pt"), "pt_PT.UTF-8");
    EXPECT_EQ(NormalizeGroupKey("  Aula Magna \n"), "aula magna");
    // Lower case covers accented letters too, so both spellings lead to the same group.
    EXPECT_EQ(NormalizeGroupKey(" ÀULA "), "àula");
}

// Leading zeros, outer blanks and trailing characters are refused. IPv6 text passes only in the
// mapped form: in "::ffff:0a01:0203" the bytes 0a, 01, 02 and 03 give 10.1.2.3.
TEST(ParseIPv4Text, Table) {
    struct { const char* in; bool ok; const char* want; } cases[] = {
        {"10.0.0.1", true, "10.0.0.1"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"192.168.010.5", false, ""},
        {"256.1.1.1", false, ""},
        {"1.2.3", false, ""},
        {"1.2.3.4.", false, ""},
        {" 1.2.3.4", false, ""},
        {"1.2.3.4a", false, ""},
        {"::ffff:10.1.2.3", true, "10.1.2.3"},
        {"::ffff:0a01:0203", true, "10.1.2.3"},
        {"::ffff:10.01.2.3", false, ""},
        {"::10.1.2.3", false, ""},
        {"fe80::1", false, ""},
        {"x", false, ""},
    };
    for (auto& c : cases) {
        std::string out;
        EXPECT_EQ(parseIPv4Text(c.in, out), c.ok) << c.in;
        // The output is compared only on success, so nothing is promised about it after a failure.
        if (c.ok) {
            EXPECT_EQ(out, c.want) << c.in;
        }
    }
}

// Valid addresses in the list win over the single value, which counts only when the list gives
// none. Markers and bad entries are skipped, and repeats are dropped in order of first appearance,
// even when one is written in the mapped form.
TEST(NormalizeBindIPs, Cases) {
    using V = std::vector<std::string>;
    EXPECT_EQ(NormalizeBindIPs("192.168.1.10", V{" auto ", "10.0.0.1", "10.0.0.1", "fe80::1", "x"}), V{"10.0.0.1"});
    EXPECT_EQ(NormalizeBindIPs("192.168.1.10", V{}), V{"192.168.1.10"});
    EXPECT_EQ(NormalizeBindIPs("multi", V{}), V{});
    EXPECT_EQ(NormalizeBindIPs(" AUTO ", V{"MULTI", ""}), V{});
    EXPECT_EQ(NormalizeBindIPs("", V{"10.0.0.2", " 10.0.0.1", "::ffff:10.0.0.2"}), (V{"10.0.0.2", "10.0.0.1"}));
    EXPECT_EQ(bindIPMarker(V{}), "auto");
    EXPECT_EQ(bindIPMarker(V{"1.2.3.4"}), "1.2.3.4");
    EXPECT_EQ(bindIPMarker(V{"1.2.3.4", "1.2.3.5"}), "multi");
}

TEST(SanitizeHostname, Table) {
    EXPECT_EQ(sanitizeHostname("  Aula 3_PC.01  "), "Aula-3-PC01");
    // The accented letter is dropped first, and the dashes that remain are then stripped, so
    // nothing is left.
    EXPECT_EQ(sanitizeHostname("--é--"), "");
    EXPECT_EQ(sanitizeHostname(std::string(70, 'a')), std::string(63, 'a'));
    // the cut comes after the dashes are stripped, so 63 bytes may end in "-"
    std::string s = std::string(62, 'a') + "-b";
    EXPECT_EQ(sanitizeHostname(s), std::string(62, 'a') + "-");
    EXPECT_EQ(clampVolume(-3), 0);
    EXPECT_EQ(clampVolume(101), 100);
    EXPECT_EQ(clampVolume(50), 50);
}
