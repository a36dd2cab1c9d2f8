// Query parameters, cookies, header names, dates and the reply routines.
#include "platform/http_reply.hpp"
#include "platform/http_types.hpp"

#include <gtest/gtest.h>

namespace velmio::http {
namespace {

TEST(HttpTypes, QueryParams) {
    // One string carries the edge cases: a repeated name, a name without "=", an empty value, a
    // bad escape, a semicolon, an empty pair and an empty name.
    auto q = QueryParams::parse("mac=aa-bb&boot=1&active_user&ip=&name=a+b%2Bc&mac=second&bad=%zz&x;y=1&&=v");
    EXPECT_EQ(q.get("mac"), "aa-bb");  // first value
    EXPECT_EQ(q.all("mac").size(), 2u);
    EXPECT_TRUE(q.has("active_user"));  // present without "="
    // find tells a parameter that is present but empty from one that is absent, which gives no
    // value at all.
    EXPECT_EQ(q.find("active_user"), std::optional<std::string>(""));
    EXPECT_TRUE(q.has("ip"));
    // "+" becomes a space and "%2B" a literal plus, so "a+b%2Bc" reads "a b+c". Decoding the
    // escape first and the plus after would lose that difference.
    EXPECT_EQ(q.get("name"), "a b+c");
    EXPECT_FALSE(q.has("bad"));  // bad escape: pair dropped
    EXPECT_FALSE(q.has("x;y"));
    EXPECT_FALSE(q.has("hostname"));
    EXPECT_FALSE(q.find("hostname"));
    // The pair "=v" is kept under the empty name.
    EXPECT_TRUE(q.has(""));
    EXPECT_EQ(q.get("boot"), "1");
}

TEST(HttpTypes, RequestTargets) {
    struct Case {
        const char* target;
        bool ok;
        const char* path;
        const char* query;
        const char* host;
    } cases[] = {
        {"/boot/vmlinuz", true, "/boot/vmlinuz", "", ""},
        {"/a%20b%2Fc?x=%41&y", true, "/a b/c", "x=%41&y", ""},
        {"/?", true, "/", "", ""},
        {"http://10.0.0.1:8080/live/x?q=1", true, "/live/x", "q=1", "10.0.0.1:8080"},
        {"http://host", true, "", "", "host"},
        {"*", true, "*", "", ""},
        {"/bad%zz", false, "", "", ""},
        {"host/x", false, "", "", ""},
        {"1http://h/", false, "", "", ""},
    };
    for (auto& c : cases) {
        Request r;
        EXPECT_EQ(parseRequestTarget(c.target, r), c.ok) << c.target;
        // For a refused target only the result is checked, not what the request then holds.
        if (!c.ok) continue;
        EXPECT_EQ(r.path, c.path) << c.target;
        EXPECT_EQ(r.rawQuery, c.query) << c.target;
        EXPECT_EQ(r.host, c.host) << c.target;
    }
}

TEST(HttpTypes, Cookies) {
    Request r;
    r.headers.add("Cookie", "a=1; tc_admin_sess=\"tok\"; bad name=x");
    r.headers.add("Cookie", "tc_admin_sess=later; b=2");
    // The first match wins across header lines, so "tok" is returned without its quotes and
    // "later" is ignored. The malformed "bad name" pair does not stop the search.
    EXPECT_EQ(r.cookie("tc_admin_sess"), std::optional<std::string>("tok"));
    EXPECT_EQ(r.cookie("b"), std::optional<std::string>("2"));
    EXPECT_FALSE(r.cookie("missing"));

    Cookie c;
    c.name = "tc_admin_sess";
    c.value = "abc";
    c.path = "/";
    c.httpOnly = true;
    c.sameSite = Cookie::SameSite::Lax;
    EXPECT_EQ(c.headerValue(), "tc_admin_sess=abc; Path=/; HttpOnly; SameSite=Lax");
    Cookie del;
    del.name = "tc_admin_sess";
    del.path = "/";
    // A negative age is written as Max-Age=0, which makes a browser delete the cookie. The cookie
    // above leaves maxAge unset and gets no such attribute.
    del.maxAge = -1;
    EXPECT_EQ(del.headerValue(), "tc_admin_sess=; Path=/; Max-Age=0");
}

TEST(HttpTypes, HeadersAreCaseInsensitiveAndCanonical) {
    Headers h;
    h.add("content-type", "a");
    h.add("X-FOO-bar", "1");
    h.add("x-foo-bar", "2");
    EXPECT_EQ(h.fields()[0].first, "Content-Type");
    EXPECT_EQ(h.fields()[1].first, "X-Foo-Bar");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "a");
    EXPECT_EQ(h.values("x-foo-bar").size(), 2u);
    // set replaces both values added above, whatever case they were added in.
    h.set("X-Foo-Bar", "3");
    EXPECT_EQ(h.values("x-foo-bar"), std::vector<std::string>{"3"});
    h.remove("content-type");
    EXPECT_FALSE(h.has("Content-Type"));
}

TEST(HttpTypes, HttpDates) {
    auto t = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(t);
    EXPECT_EQ(formatHTTPDate(*t), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The older forms must give the same instant as the first one, with the two-digit year 94 read
    // as 1994.
    EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
    EXPECT_EQ(parseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
    EXPECT_FALSE(parseHTTPDate("yesterday"));
    EXPECT_FALSE(parseHTTPDate("Sun, 06 Nov 1994 08:49:37"));
    EXPECT_FALSE(parseHTTPDate("Sun, 06 Nov 9999 08:49:37 GMT"));  // beyond what the clock holds
}

TEST(HttpTypes, WriteJSONAndPlainErrors) {
    ResponseRecorder w;
    boost::json::object o;
    o["ok"] = false;
    o["error"] = "a<b";
    writeJSON(w, 400, o);
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body, "{\"ok\":false,\"error\":\"a\\u003cb\"}\n");

    ResponseRecorder e;
    writeError(e, "File non trovato", 404);
    EXPECT_EQ(e.code, 404);
    EXPECT_EQ(e.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(e.body, "File non trovato\n");
}

}  // namespace
}  // namespace velmio::http
