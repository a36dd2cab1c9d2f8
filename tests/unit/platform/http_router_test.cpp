// Route table: canonical paths, subtree redirects, longest match, 404.
#include "platform/http_router.hpp"

#include <gtest/gtest.h>

namespace velmio::http {
namespace {

// Tests path cleaning on its own, then the route table that builds on it. The table is called
// directly with a filled-in request and a recorder in place of a connection, so status, headers
// and body can be read back. A path that is not in clean form is redirected rather than served; a
// clean one goes to the longest matching pattern, to a slash redirect, or to the 404 reply.
TEST(HttpRouter, CleanPath) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
        {"//boot//vmlinuz", "/boot/vmlinuz"},
        {"/boot/./x", "/boot/x"},
        {"/boot/../../etc/passwd", "/etc/passwd"},
        {"/a/b/", "/a/b/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/..", "/"},
        {"/./", "/"},
    };
    // A ".." at the root has nothing to remove and is dropped: in "/boot/../../etc/passwd" the
    // first removes boot and the second does nothing. A final slash survives, so "/a/b/../" gives
    // "/a/" but "/a/b/.." gives "/a".
    for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// Patterns ending in a slash cover everything below them, the others just their own path. Each
// handler writes its own name, so the body shows which one was chosen.
Mux bootMux() {
    Mux m;
    auto named = [](std::string name) {
        // The name is captured by value because the handler is called long after named has
        // returned.
        return [name](Request&, ResponseWriter& w) { (void)w.write(name); };
    };
    m.handle("/boot/", named("boot"));
    m.handle("/boot/grub/", named("grub"));
    m.handle("/live/", named("live"));
    m.handle("/healthz", named("health"));
    m.handle("/api/v1/client-config", named("config"));
    m.handle("/x", named("x-exact"));
    m.handle("/x/", named("x-tree"));
    return m;
}

TEST(HttpRouter, RoutesRedirectsAndNotFound) {
    struct Case {
        const char* method;
        const char* path;
        const char* rawQuery;
        int status;
        const char* bodyOrLocation;
    } cases[] = {
        {"GET", "/boot/vmlinuz", "", 200, "boot"},
        {"GET", "/boot/", "", 200, "boot"},
        {"GET", "/boot/grub/grub.cfg", "", 200, "grub"},  // longest pattern wins
        {"HEAD", "/live/filesystem.squashfs", "", 200, "live"},
        {"GET", "/healthz", "", 200, "health"},
        {"POST", "/api/v1/client-config", "mac=1", 200, "config"},
        {"GET", "/x", "", 200, "x-exact"},  // an exact entry beats the slash redirect
        {"GET", "/x/y", "", 200, "x-tree"},
        {"GET", "/boot", "", 301, "/boot/"},
        {"GET", "/live", "a=1", 301, "/live/?a=1"},
        {"GET", "//boot//vmlinuz", "", 301, "/boot/vmlinuz"},
        {"GET", "/boot/../live/x", "", 301, "/live/x"},
        {"GET", "/boot/./a b", "q", 301, "/boot/a%20b?q"},
        {"GET", "/healthz/", "", 404, "404 page not found\n"},
        {"GET", "/api/v1/client-config/x", "", 404, "404 page not found\n"},
        {"GET", "/", "", 404, "404 page not found\n"},
        {"GET", "/nothing", "", 404, "404 page not found\n"},
    };
    Mux m = bootMux();
    for (auto& c : cases) {
        Request r;
        r.method = c.method;
        r.path = c.path;
        r.rawQuery = c.rawQuery;
        // A fresh recorder for each row, so no status or header carries over from the previous
        // one.
        ResponseRecorder w;
        m(r, w);
        EXPECT_EQ(w.code, c.status) << c.path;
        // The target is the cleaned path, escaped, with the query appended unchanged: "/boot/./a
        // b" with "q" becomes "/boot/a%20b?q". A missing slash is added before the query, as in
        // "/live/?a=1".
        if (c.status == 301) {
            EXPECT_EQ(w.headers.get("Location"), c.bodyOrLocation) << c.path;
            EXPECT_EQ(w.body, std::string("<a href=\"") + c.bodyOrLocation + "\">Moved Permanently</a>.\n\n");
        } else {
            // The HEAD row expects a body as well, since the recorder keeps whatever the handler
            // writes.
            EXPECT_EQ(w.body, c.bodyOrLocation) << c.path;
        }
        if (c.status == 404) {
            EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(HttpRouter, CopiesShareOneTableAndRootCatchesAll) {
    Mux m;
    // Copied before any route exists, so the copy can answer only if both objects share the table
    // filled afterwards.
    Mux copy = m;
    m.handle("/", [](Request&, ResponseWriter& w) { (void)w.write("index"); });
    Request r;
    r.method = "GET";
    r.path = "/api/admin/unknown";
    ResponseRecorder w;
    copy(r, w);
    EXPECT_EQ(w.body, "index");
    // match returns the pattern that was chosen, not the path asked for.
    EXPECT_EQ(copy.match("/api/admin/unknown"), "/");
}

}  // namespace
}  // namespace velmio::http
