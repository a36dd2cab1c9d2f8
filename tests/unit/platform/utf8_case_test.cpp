// Unicode case changes come from the program's own table, so group keys and
// case-insensitive comparisons agree on every system.
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace velmio {
namespace {

TEST(UnicodeCase, LowerAndFold) {
    struct Case {
        const char* in;
        const char* lower;
        const char* folded;
    };
    const Case cases[] = {
        {"Ufficio CITTÀ", "ufficio città", "ufficio città"},
        {"ÀÉÎÕÜ Ø Þ", "àéîõü ø þ", "àéîõü ø þ"},        // Latin-1, around × (not a letter)
        {"×÷", "×÷", "×÷"},
        {"ĀĂĄ Ǆ", "āăą ǆ", "āăą ǆ"},                   // alternating upper/lower pairs, a title-case digraph
        {"ΣΑΛΑΜΙΝΑ ς", "σαλαμινα ς", "σαλαμινα σ"},    // final sigma folds to sigma
        {"ПРИВЕТ Ёж", "привет ёж", "привет ёж"},
        {"İ", "i", "i"},                               // dotted capital I: simple mapping to i
        {"ＡＢＣ 𐐀", "ａｂｃ 𐐨", "ａｂｃ 𐐨"},            // fullwidth, and beyond the BMP
        {"a\xff" "B", "a\xff" "b", "a\xff" "b"},        // invalid bytes stay as they are
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicodeLower(c.in), c.lower) << c.in;
        EXPECT_EQ(foldCase(c.in), c.folded) << c.in;
    }
    EXPECT_EQ(foldCase("straße"), foldCase("STRAßE"));
    EXPECT_EQ(foldCase("ǅ"), foldCase("ǆ"));
}

}  // namespace
}  // namespace velmio
