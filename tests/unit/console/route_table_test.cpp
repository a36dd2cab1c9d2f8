// Both servers' route tables walked route by route: who may use each route
// (with a password set, before one is set), the methods each takes, and the
// origin rule of the console. The expected table is written out here, so a
// route that loses its access rule or gains a method fails.
#include "netboot/boot_service.hpp"
#include "state_fixture.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace velmio::testing {
namespace {

using http::Access;

struct Expected {
    const char* pattern;
    std::vector<std::string> methods;  // empty: every method
    Access access;
};

const std::vector<Expected> kConsoleRoutes = {
    {"/", {}, Access::Open},
    {"/icon.svg", {}, Access::Open},
    {"/favicon.ico", {}, Access::Open},
    {"/locales/", {}, Access::Open},
    {"/novnc/", {}, Access::Open},
    {"/api/public/ui-info", {}, Access::Open},
    {"/api/admin/login", {"POST"}, Access::Open},
    {"/api/admin/logout", {}, Access::Open},
    {"/api/admin/state", {}, Access::Console},
    {"/api/admin/console-language", {"POST"}, Access::Console},
    {"/api/admin/export-usb-conf", {}, Access::Console},
    {"/api/admin/export-usb-iso", {}, Access::Console},
    {"/api/admin/settings", {"POST"}, Access::Console},
    {"/api/admin/global-config", {"POST"}, Access::Console},
    {"/api/admin/client", {"POST", "DELETE"}, Access::Console},
    {"/api/admin/clients-bulk", {"POST"}, Access::Console},
    {"/api/admin/clients-csv", {"GET", "POST"}, Access::Console},
    {"/api/admin/import-iso-path", {"POST"}, Access::Console},
    {"/api/admin/upload-iso", {"POST"}, Access::Console},
    {"/api/admin/vnc-ws", {"GET"}, Access::Console},
    {"/api/admin/backup", {"GET"}, Access::Console},
    {"/api/admin/restore", {"POST"}, Access::Console},
    {"/api/admin/group", {"POST", "DELETE"}, Access::Console},
    {"/api/admin/group-action", {"POST"}, Access::Console},
    {"/api/admin/check-updates", {"GET", "POST"}, Access::Console},
};

const std::vector<Expected> kBootRoutes = {
    {"/boot/", {}, Access::Workstation},
    {"/live/", {}, Access::Workstation},
    {"/velmio.conf", {}, Access::Workstation},
    {"/rdp-kiosk.conf", {}, Access::Workstation},
    {"/api/v1/client-config", {}, Access::Workstation},
    {"/api/v1/client-last-login", {"POST"}, Access::Workstation},
    {"/api/v1/client-locale", {"POST"}, Access::Workstation},
    {"/healthz", {}, Access::Open},
};

constexpr const char* k401 = "{\"auth_required\":true,\"error\":\"Autenticazione richiesta\",\"ok\":false}\n";

void expectTable(const std::vector<http::Route>& actual, const std::vector<Expected>& expected) {
    std::map<std::string, const http::Route*> byPattern;
    for (const auto& r : actual) EXPECT_TRUE(byPattern.emplace(r.pattern, &r).second) << "twice: " << r.pattern;
    EXPECT_EQ(byPattern.size(), expected.size());
    for (const auto& e : expected) {
        auto it = byPattern.find(e.pattern);
        if (it == byPattern.end()) {
            ADD_FAILURE() << "missing route " << e.pattern;
            continue;
        }
        EXPECT_EQ(int(it->second->access), int(e.access)) << e.pattern;
        EXPECT_EQ(it->second->methods, e.methods) << e.pattern;
    }
}

// A path the route serves: subtree patterns get a name below them.
std::string pathOf(const std::string& pattern) {
    if (pattern == "/" || pattern.back() != '/') return pattern;
    return pattern + "it.json";
}

// A method the route takes.
std::string takenMethod(const Expected& e) { return e.methods.empty() ? "GET" : e.methods.front(); }

class RouteTable : public ConsoleFixture {
protected:
    void setPassword() {
        ServerSettings s = store->GetSettings();
        ASSERT_FALSE(store->UpdateSettings("segreta", s));
    }
    std::string login() {
        auto w = route("POST", "/api/admin/login", "{\"password\":\"segreta\"}");
        EXPECT_EQ(w.code, 200) << w.body;
        std::string c = w.headers.get("Set-Cookie");
        return c.substr(0, c.find(';'));
    }
};

TEST_F(RouteTable, BothTablesHoldExactlyTheExpectedRoutes) {
    expectTable(ctl->console().routes(), kConsoleRoutes);
    expectTable(ctl->boot().routes(), kBootRoutes);
}

TEST_F(RouteTable, ConsoleRoutesNeedASessionOnceAPasswordIsSet) {
    // Logout ends the session the walk uses: it goes last.
    std::vector<Expected> routes = kConsoleRoutes;
    std::stable_partition(routes.begin(), routes.end(),
                          [](const Expected& e) { return std::string(e.pattern) != "/api/admin/logout"; });
    // Before a password is set every route answers without a cookie. (A
    // wrong password at login is that route's own 401, without
    // auth_required.)
    for (const auto& e : routes) {
        auto w = route(takenMethod(e), pathOf(e.pattern));
        EXPECT_NE(w.body, k401) << e.pattern;
        EXPECT_NE(w.code, 405) << e.pattern;
    }
    setPassword();
    const std::string session = login();
    ASSERT_FALSE(session.empty());
    for (const auto& e : routes) {
        const std::string method = takenMethod(e);
        auto without = route(method, pathOf(e.pattern));
        if (e.access == Access::Console) {
            EXPECT_EQ(without.code, 401) << e.pattern;
            EXPECT_EQ(without.body, k401) << e.pattern;
            // Whatever the method: the session is checked first.
            EXPECT_EQ(route("PATCH", pathOf(e.pattern)).body, k401) << e.pattern;
        } else {
            EXPECT_NE(without.body, k401) << e.pattern;
        }
        auto with = route(method, pathOf(e.pattern), "", session);
        EXPECT_NE(with.body, k401) << e.pattern;
        EXPECT_NE(with.code, 405) << e.pattern;
    }
}

TEST_F(RouteTable, EveryRouteRefusesTheMethodsItDoesNotTake) {
    setPassword();
    const std::string session = login();
    const http::Handler pxe = ctl->buildPXEMux();
    auto pxeCall = [&](const std::string& method, const std::string& path) {
        http::Request r;
        r.method = method;
        r.target = path;
        EXPECT_TRUE(http::parseRequestTarget(path, r));
        r.remoteAddr = {"192.0.2.10", 40000};
        http::ResponseRecorder w;
        pxe(r, w);
        return w;
    };
    const std::vector<std::string> all = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "post"};
    const std::set<std::string> jsonless = {"/api/admin/vnc-ws"};
    for (const auto* table : {&kConsoleRoutes, &kBootRoutes}) {
        for (const auto& e : *table) {
            if (e.methods.empty()) continue;
            for (const auto& m : all) {
                if (std::find(e.methods.begin(), e.methods.end(), m) != e.methods.end()) continue;
                auto w = table == &kConsoleRoutes ? route(m, pathOf(e.pattern), "", session) : pxeCall(m, e.pattern);
                EXPECT_EQ(w.code, 405) << e.pattern << " " << m;
                if (!jsonless.count(e.pattern) && m != "HEAD") {
                    EXPECT_EQ(w.body, "{\"ok\":false}\n") << e.pattern << " " << m;
                }
                EXPECT_FALSE(w.headers.get("Allow").empty()) << e.pattern;
            }
        }
    }
    // The workstations' routes never ask for the console's session.
    for (const auto& e : kBootRoutes) EXPECT_NE(pxeCall(takenMethod(e), pathOf(e.pattern)).code, 401) << e.pattern;
    EXPECT_TRUE(store->ListClients().empty());
}

// A page of another origin may read nothing and change nothing: every
// state-changing request it sends (login included) and the relay's upgrade
// are refused before the session is looked at; requests without Origin and
// from the console's own page go through.
TEST_F(RouteTable, RequestsFromAnotherOriginChangeNothing) {
    auto send = [&](const std::string& method, const std::string& target, const std::string& origin,
                    const std::string& body, bool tls = false) {
        http::Request r;
        r.method = method;
        r.target = target;
        EXPECT_TRUE(http::parseRequestTarget(target, r));
        r.host = "Console.Test:8090";
        r.secure = tls;
        if (!origin.empty()) r.headers.set("Origin", origin);
        r.headers.set("Content-Type", "text/plain");
        r.setBody(body);
        http::ResponseRecorder w;
        if (!mux) mux = ctl->buildAdminMux();
        mux(r, w);
        return w;
    };
    const std::string profile = "{\"title\":\"Preso\",\"default_server\":\"rdp.evil\"}";
    for (const char* origin : {"http://evil.example", "null", "http://console.test:8091", "https://console.test:8090",
                               "http://console.test"}) {
        auto w = send("POST", "/api/admin/global-config", origin, profile);
        EXPECT_EQ(w.code, 403) << origin;
        EXPECT_EQ(w.body, "{\"error\":\"Richiesta da un'altra origine rifiutata\",\"ok\":false}\n") << origin;
        EXPECT_EQ(send("POST", "/api/admin/login", origin, "{}").code, 403) << origin;
        EXPECT_EQ(send("DELETE", "/api/admin/client?mac=aa:bb:cc:dd:ee:01", origin, "").code, 403) << origin;
        EXPECT_EQ(send("GET", "/api/admin/vnc-ws?mac=aa:bb:cc:dd:ee:01", origin, "").code, 403) << origin;
    }
    EXPECT_NE(store->GetGlobalProfile().Title, "Preso");
    // Reading is not changing: a foreign GET of the state is answered (the
    // browser keeps the reply from the foreign page).
    EXPECT_EQ(send("GET", "/api/admin/state", "http://evil.example", "").code, 200);
    // The console's own page, over either scheme, and scripts without Origin.
    EXPECT_EQ(send("POST", "/api/admin/global-config", "http://console.test:8090", profile).code, 200);
    EXPECT_EQ(send("POST", "/api/admin/global-config", "https://console.test:8090", profile, true).code, 200);
    EXPECT_EQ(send("POST", "/api/admin/global-config", "", profile).code, 200);
    EXPECT_EQ(store->GetGlobalProfile().Title, "Preso");
    // With a password set the origin is judged first: 403, not 401.
    setPassword();
    EXPECT_EQ(send("POST", "/api/admin/settings", "http://evil.example", "{}").code, 403);
    EXPECT_EQ(send("POST", "/api/admin/settings", "", "{}").code, 401);
}

TEST_F(RouteTable, ConsoleRepliesForbidFramingAndSniffing) {
    for (const char* path : {"/", "/api/admin/state", "/novnc/core/rfb.js", "/nowhere/../x"}) {
        auto w = route("GET", path);
        EXPECT_EQ(w.headers.get("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << path;
        const std::string csp = w.headers.get("Content-Security-Policy");
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
        EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos) << csp;
    }
}

}  // namespace
}  // namespace velmio::testing
