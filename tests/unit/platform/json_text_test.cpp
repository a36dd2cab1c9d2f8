/*
 * Checks the text routines that must give exact bytes: JSON quoting and layout, Go-style quoting
 * and error messages, and Unicode trimming and case. The tests share no state, and each compares a
 * result with a literal or with a second result.
 */
#include "platform/error.hpp"
#include "platform/goformat.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

using namespace velmio;
namespace bj = boost::json;

TEST(JsonText, EscapesLikeTheRestOfTheSystem) {
    struct Case { std::string in, out; } cases[] = {
        {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
        {"q\"\\", "\"q\\\"\\\\\""},
        {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
        {"\xe2\x80\xa8", "\"\\u2028\""},
        {"\xff", "\"\\ufffd\""},
        {"caff\xc3\xa8", "\"caff\xc3\xa8\""},
    };
    for (auto& c : cases) {
        std::string out;
        json::appendQuoted(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(JsonText, IndentedAndCompactForms) {
    bj::object o;
    o["b"] = 1;
    o["a"] = bj::array{true, "x"};
    o["e"] = bj::object{};
    o["z"] = bj::array{};
    EXPECT_EQ(json::encodeCompact(o), R"({"b":1,"a":[true,"x"],"e":{},"z":[]})");
    EXPECT_EQ(json::encodeIndented(o), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    \"x\"\n  ],\n  \"e\": {},\n  \"z\": []\n}");
    // encodeCompact keeps insertion order, so sorted output needs sortedObject first.
    EXPECT_EQ(json::encodeCompact(json::sortedObject(o)), R"({"a":[true,"x"],"b":1,"e":{},"z":[]})");
}

TEST(GoFormat, QuoteAndErrors) {
    EXPECT_EQ(goQuote("Aula \"1\"\n"), "\"Aula \\\"1\\\"\\n\"");
    EXPECT_EQ(goQuote("\x01\xff"), "\"\\x01\\xff\"");
    Error cause = sysError("open", "/x", ENOENT);
    // The wrapped error keeps its cause as well as its text, so is() and sysCode() still reach
    // ENOENT.
    Error e = errorf("impossibile aprire il file ISO: {}", cause);
    EXPECT_EQ(e.text(), "impossibile aprire il file ISO: open /x: no such file or directory");
    EXPECT_TRUE(e.is(cause));
    EXPECT_EQ(e.sysCode(), ENOENT);
    EXPECT_FALSE(Error());
}

TEST(Utf8, TrimAndCase) {
    EXPECT_EQ(trimmed("\xc2\xa0 x y\t\n"), "x y");
    EXPECT_EQ(unicodeLower("AULA \xc3\x88"), "aula \xc3\xa8");
    EXPECT_EQ(foldCase("\xcf\x82"), foldCase("\xce\xa3"));
}
