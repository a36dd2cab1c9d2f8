#include "console/state_views.hpp"
#include "state_fixture.hpp"
#include "store/records_json.hpp"
#include "store/store_clock.hpp"

using namespace velmio;
using namespace velmio::testing;
using namespace std::chrono_literals;

namespace {

SystemTime gStoreTime = std::chrono::system_clock::from_time_t(1766300000);
SystemTime pinnedClock() { return gStoreTime; }

class StateAPI : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        setStoreClock(&pinnedClock);
    }
    void TearDown() override {
        setStoreClock(nullptr);
        ConsoleFixture::TearDown();
    }
    boost::json::value state() {
        Reply r = call(&Console::handleAdminState, "GET");
        EXPECT_EQ(r.status, 200);
        return r.json;
    }
    // A workstation contact at the given time.
    void contact(const std::string& mac, SystemTime at, const std::string& group = "") {
        gStoreTime = at;
        store->ResolveEffectiveConfigForNetwork(mac, "10.0.0.5", "", "26.1", "", false);
        if (!group.empty()) {
            ClientRecord c;
            for (const auto& x : store->ListClients())
                if (x.MAC == mac) c = x;
            c.Group = group;
            ASSERT_FALSE(store->UpsertClientAdmin(c));
        }
    }
};

TEST_F(StateAPI, FreshSnapshotShape) {
    boost::json::value v = state();
    const std::vector<std::string> want = {"adapters",
                                           "clients",
                                           "data_dir",
                                           "effective_ip",
                                           "effective_ips",
                                           "events",
                                           "global",
                                           "group_records",
                                           "groups",
                                           "has_password",
                                           "latest_github_url",
                                           "latest_github_version",
                                           "latest_os_version",
                                           "latest_release_url",
                                           "latest_server_version",
                                           "ok",
                                           "os_update_available",
                                           "server_update_available",
                                           "server_version",
                                           "services",
                                           "settings"};
    EXPECT_EQ(keys(v), want);
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("ok"), true);
    EXPECT_EQ(o.at("server_version"), version.c_str());
    for (const char* k : {"latest_github_version", "latest_github_url", "latest_server_version", "latest_os_version",
                          "latest_release_url"})
        EXPECT_EQ(o.at(k), "") << k;
    EXPECT_EQ(o.at("server_update_available"), false);
    EXPECT_EQ(o.at("os_update_available"), false);
    EXPECT_EQ(o.at("data_dir"), dir.c_str());
    EXPECT_EQ(o.at("has_password"), false);
    EXPECT_EQ(json::encodeCompact(o.at("settings")), toJSONText(store->GetSettings(), false));
    EXPECT_EQ(json::encodeCompact(o.at("global")), toJSONText(store->GetGlobalProfile(), false));

    const auto& svc = o.at("services");
    const std::vector<std::string> wantSvc = {
        "active_admin_port", "active_http_port", "admin_port_fallback", "configured_admin_port",
        "configured_http_port", "dhcp_4011_active", "dhcp_67_active", "dhcp_coexist", "dhcp_error",
        "http_port_fallback", "import_message", "importing_iso", "iso_files", "iso_ready", "tftp_error",
        "tftp_running", "usb_iso_ready"};
    EXPECT_EQ(keys(svc), wantSvc);
    // Not started: the ports of the settings.
    EXPECT_EQ(svc.at("active_http_port"), 8080);
    EXPECT_EQ(svc.at("configured_admin_port"), 8090);
    EXPECT_EQ(svc.at("iso_ready"), false);
    EXPECT_EQ(svc.at("usb_iso_ready"), false);
    EXPECT_EQ(json::encodeCompact(svc.at("iso_files")),
              "{\"boot/initrd.img\":false,\"boot/vmlinuz\":false,\"bootx64.efi\":false,\"ldlinux.c32\":false,"
              "\"live/filesystem.squashfs\":false,\"lpxelinux.0\":false}");
}

TEST_F(StateAPI, PasswordHashNeverShown) {
    ServerSettings s = store->GetSettings();
    ASSERT_FALSE(store->UpdateSettings("segreta", s));
    boost::json::value v = state();
    EXPECT_EQ(v.at("has_password"), true);
    EXPECT_FALSE(v.at("settings").as_object().contains("admin_password_hash"));
}

TEST_F(StateAPI, LiveFieldsOfServicesImportAndRelease) {
    ASSERT_TRUE(ctl->osImage().beginImport("Estrazione in corso"));
    // The boot-image service on a substitute port, as the host reports it.
    ConsoleHost host;
    host.httpState = [] {
        HTTPState st;
        st.activeHTTPPort = 8081;
        st.configuredHTTPPort = 8080;
        st.httpFallbackActive = true;
        return st;
    };
    host.tftpStatus = [] { return std::pair<bool, std::string>(false, ""); };
    host.proxyDHCPStatus = [] { return ProxyDHCPStatus{}; };
    Console console(store, version, host, ctl->osImage(), ctl->assistance());
    // No check is due.
    console.setLatestRelease({"2612300000", "https://example.invalid/downloads/", "2612300000", "2601010000"},
                             console.now());
    ASSERT_FALSE(store->SetActiveISO("2512010000", "velmio.iso"));
    ctl->osImage().usbISOReadyOverride = [] { return true; };

    http::Request req;
    req.method = "GET";
    http::ResponseRecorder w;
    console.handleAdminState(req, w);
    ASSERT_EQ(w.code, 200);
    boost::json::value v;
    std::string err;
    ASSERT_TRUE(json::parse(w.body, v, err)) << w.body;
    EXPECT_EQ(v.at("latest_github_version"), "2612300000");
    EXPECT_EQ(v.at("latest_github_url"), "https://example.invalid/downloads/");
    EXPECT_EQ(v.at("latest_release_url"), "https://example.invalid/downloads/");
    EXPECT_EQ(v.at("server_update_available"), true);
    EXPECT_EQ(v.at("os_update_available"), true);
    const auto& svc = v.at("services");
    EXPECT_EQ(svc.at("importing_iso"), true);
    EXPECT_EQ(svc.at("import_message"), "Estrazione in corso");
    EXPECT_EQ(svc.at("active_http_port"), 8081);
    EXPECT_EQ(svc.at("configured_http_port"), 8080);
    EXPECT_EQ(svc.at("http_port_fallback"), true);
    EXPECT_EQ(svc.at("usb_iso_ready"), true);
}

TEST_F(StateAPI, ClientViewsOnlineWindowAndGroupCounts) {
    const SystemTime t0 = std::chrono::system_clock::from_time_t(1766300000);
    contact("AA:BB:CC:00:00:01", t0 - 60s, "Lab");
    contact("AA:BB:CC:00:00:02", t0 - 70s, " LAB ");
    contact("AA:BB:CC:00:00:03", t0 + 30s, "Altro");  // clock stepped back since
    contact("AA:BB:CC:00:00:04", t0 - 65s);
    ClientRecord never;
    never.MAC = "aa-bb-cc-00-00-05";
    never.Group = "lab";
    ASSERT_FALSE(store->UpsertClientAdmin(never));
    for (const char* name : {"Lab", "Vuoto"}) {
        GroupRecord g;
        g.Name = name;
        ASSERT_TRUE(store->UpsertGroup("", g).ok());
    }
    KioskProfile g = store->GetGlobalProfile();
    g.EnableVNC = true;
    g.VNCPassword = "vnc-segreto";
    g.VNCRequireConsent = false;
    ASSERT_FALSE(store->UpdateGlobalProfile(g));

    ctl->console().now = [t0] { return t0; };
    boost::json::value v = state();
    std::map<std::string, boost::json::object> byMAC;
    for (const auto& c : v.at("clients").as_array()) byMAC[std::string(c.at("mac").as_string())] = c.as_object();
    ASSERT_EQ(byMAC.size(), 5u);

    struct Case {
        const char* mac;
        bool online;
    } cases[] = {{"AA:BB:CC:00:00:01", true},
                 {"AA:BB:CC:00:00:02", false},
                 {"AA:BB:CC:00:00:03", true},
                 {"AA:BB:CC:00:00:04", true},
                 {"AA:BB:CC:00:00:05", false}};
    for (const auto& c : cases) {
        const auto& o = byMAC.at(c.mac);
        EXPECT_EQ(o.at("online"), c.online) << c.mac;
        EXPECT_EQ(o.at("effective_vnc_enabled"), true);
        EXPECT_EQ(o.at("effective_vnc_password"), "vnc-segreto");
        EXPECT_EQ(o.at("effective_vnc_require_consent"), false);
    }
    EXPECT_EQ(byMAC.at("AA:BB:CC:00:00:05").at("last_seen_fmt"), "");
    EXPECT_EQ(byMAC.at("AA:BB:CC:00:00:01").at("last_seen_fmt"), formatLocalDMY(t0 - 60s).c_str());

    // The record's keys first, in declaration order, then the five derived.
    std::vector<std::string> k = keys(byMAC.at("AA:BB:CC:00:00:01"));
    ASSERT_GE(k.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(k.end() - 5, k.end()),
              (std::vector<std::string>{"online", "last_seen_fmt", "effective_vnc_enabled", "effective_vnc_password",
                                        "effective_vnc_require_consent"}));
    EXPECT_EQ(k.front(), "mac");

    std::map<std::string, int64_t> counts;
    for (const auto& g : v.at("group_records").as_array()) {
        EXPECT_EQ(keys(g).back(), "client_count");
        counts[std::string(g.at("id").as_string())] = g.at("client_count").as_int64();
    }
    // "Altro" is named by a workstation only: listed, but without a record.
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"lab", 3}, {"vuoto", 0}}));
    EXPECT_EQ(v.at("groups").as_array().size(), 3u);
}

TEST(ClientView, UnparsableLastSeenIsOfflineWithoutText) {
    ClientRecord c;
    c.MAC = "AA:BB:CC:00:00:09";
    c.LastSeen = "ieri";
    VNCTarget vnc;
    auto o = clientView(c, vnc, std::chrono::system_clock::now());
    EXPECT_EQ(o.at("online"), false);
    EXPECT_EQ(o.at("last_seen_fmt"), "");
}

TEST_F(StateAPI, PublicInfoAndConsoleLanguage) {
    Reply info = call(&Console::handlePublicUIInfo, "GET");
    EXPECT_EQ(info.status, 200);
    EXPECT_EQ(info.text, "{\"console_language\":\"it\",\"ok\":true,\"server_version\":\"2612210900\"}\n");

    struct Case {
        const char* method;
        const char* body;
        int status;
        const char* reply;
    } cases[] = {
        {"POST", "{\"language\":", 400, "{\"ok\":false}"},
        {"POST", "[\"en\"]", 400, "{\"ok\":false}"},
        {"POST", "{\"language\":5}", 400, "{\"ok\":false}"},
        {"POST", "{\"language\":\" DE \"}", 200, "{\"language\":\"de\",\"ok\":true}"},
        {"POST", "{\"language\":\"klingon\"}", 200, "{\"language\":\"it\",\"ok\":true}"},
        {"POST", "{\"language\":\"fr\",\"other\":1}", 200, "{\"language\":\"fr\",\"ok\":true}"},
    };
    for (const auto& c : cases) {
        Reply r = call(&Console::handleAdminConsoleLanguage, c.method, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.text, std::string(c.reply) + "\n") << c.body;
    }
    EXPECT_EQ(store->GetSettings().ConsoleLanguage, "fr");
    info = call(&Console::handlePublicUIInfo, "POST");
    EXPECT_EQ(info.json.at("console_language"), "fr");
}

// The compact view drops only the profiles that are not in use; the tag
// answers an unchanged state with 304 and follows every change.
TEST_F(StateAPI, CompactViewAndUnchangedReplies) {
    ClientRecord own, plain;
    own.MAC = "0A:00:00:00:00:01";
    own.UseCustomConfig = true;
    plain.MAC = "0A:00:00:00:00:02";
    ASSERT_FALSE(store->UpsertClientAdmin(own));
    ASSERT_FALSE(store->UpsertClientAdmin(plain));
    auto get = [&](const std::string& query, const std::string& tag) {
        http::Request r;
        r.method = "GET";
        r.rawQuery = query;
        if (!tag.empty()) r.headers.set("If-None-Match", tag);
        http::ResponseRecorder w;
        ctl->console().handleAdminState(r, w);
        return w;
    };
    auto full = get("", "");
    ASSERT_EQ(full.code, 200);
    const std::string tag = full.headers.get("ETag");
    ASSERT_EQ(tag.size(), 18u) << tag;
    const boost::json::value fullJSON = boost::json::parse(full.body);
    for (const auto& c : fullJSON.at("clients").as_array())
        EXPECT_TRUE(c.as_object().contains("custom"));

    auto compact = get("view=compact", "");
    ASSERT_EQ(compact.code, 200);
    EXPECT_NE(compact.headers.get("ETag"), tag);
    auto clients = boost::json::parse(compact.body).at("clients").as_array();
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(clients[0].as_object().contains("custom"));
    EXPECT_FALSE(clients[1].as_object().contains("custom"));
    EXPECT_EQ(clients[1].at("mac"), "0A:00:00:00:00:02");

    const std::string ctag = compact.headers.get("ETag");
    for (const std::string& header : {ctag, "\"0000000000000000\", " + ctag, "W/" + ctag, std::string("*")}) {
        auto again = get("view=compact", header);
        EXPECT_EQ(again.code, 304) << header;
        EXPECT_EQ(again.body, "") << header;
    }
    EXPECT_EQ(get("view=compact", "\"0000000000000000\"").code, 200);
    store->AddEvent("info", "qualcosa cambia");
    auto changed = get("view=compact", ctag);
    EXPECT_EQ(changed.code, 200);
    EXPECT_NE(changed.headers.get("ETag"), ctag);
}

TEST_F(StateAPI, ProtectedRoutesNeedASessionOnceAPasswordIsSet) {
    ServerSettings s = store->GetSettings();
    ASSERT_FALSE(store->UpdateSettings("segreta", s));
    http::Handler mux = ctl->buildAdminMux();
    for (const char* path : {"/api/admin/state", "/api/admin/settings", "/api/admin/console-language",
                             "/api/admin/check-updates"}) {
        http::Request r;
        r.method = "POST";
        r.target = r.path = path;
        r.host = "localhost";
        http::ResponseRecorder w;
        mux(r, w);
        EXPECT_EQ(w.code, 401) << path;
        EXPECT_EQ(w.body, "{\"auth_required\":true,\"error\":\"Autenticazione richiesta\",\"ok\":false}\n") << path;
    }
    http::Request r;
    r.method = "GET";
    r.target = r.path = "/api/public/ui-info";
    http::ResponseRecorder w;
    mux(r, w);
    EXPECT_EQ(w.code, 200);
}

}  // namespace
