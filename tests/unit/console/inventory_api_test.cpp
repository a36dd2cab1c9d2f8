/*
 * Drives the admin console's inventory handlers for the global profile, workstations, groups and
 * group actions, and checks the JSON answers, the stored records and the logged events. Each test
 * has a real store in a temporary directory, and call() runs a handler picked by member pointer,
 * without going through routing or login. Wake-on-LAN is replaced by a function that records the
 * addresses and fails for chosen ones. Events present after set-up form a baseline, so that
 * newEvents() returns only what the test caused. The last test goes through the admin mux instead,
 * to check the routes and the login in front of them.
 */
#include "app/controller.hpp"
#include "assist/assistance.hpp"
#include "osimage/os_image.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <set>

using namespace velmio;
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

using Method = void (Console::*)(http::Request&, http::ResponseWriter&);

struct Reply {
    int code = 0;
    std::string body;
    // Parsed on demand, so replies can be compared as raw text first. Boost.JSON throws on a
    // malformed body, and at() throws on a missing key, which fails the test.
    bj::value json() const { return bj::parse(body); }
    std::string error() const { return std::string(json().at("error").as_string()); }
};

struct InventoryAPI : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/velmio-inv-XXXXXX";
        dir = mkdtemp(tmpl);
        auto s = Store::NewStore(dir);
        ASSERT_TRUE(s.ok());
        store = *s;
        ctl = AppController::NewAppController(store, "2612210900");
        // No broadcast ever leaves the test: record the MACs instead.
        ctl->assistance().wakeOnLAN = [this](const std::string& mac) -> Error {
            // The address is recorded before the failure is decided, so woken lists attempts, not
            // successes.
            woken.push_back(mac);
            if (failingMACs.count(mac)) return Error::make("sendto: network is unreachable");
            return {};
        };
        // Taken last, so that anything logged while the store and controller were being built is
        // left out of newEvents().
        baseEvents = store->GetEvents().size();
    }
    void TearDown() override {
        ctl.reset();
        // Both owners are released before the directory under the store is deleted.
        store.reset();
        fs::remove_all(dir);
    }

    // The query is passed raw, so callers must percent-encode it themselves. The content type is
    // checked here for every reply, which limits this helper to handlers that answer in JSON.
    Reply call(Method m, const std::string& method, const std::string& body = "", const std::string& query = "") {
        http::Request r;
        r.method = method;
        r.rawQuery = query;
        r.setBody(body);
        http::ResponseRecorder w;
        (ctl->console().*m)(r, w);
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
        return {w.code, w.body};
    }

    // Events added by the test, oldest first.
    std::vector<std::string> newEvents() const {
        auto all = store->GetEvents();
        std::vector<std::string> out;
        // The store lists the newest event first, so the new ones sit at the front and are walked
        // backwards. With a baseline of 3 and 5 events now, i takes the values 1 and 0. Testing
        // before the decrement lets the unsigned index stop at zero. The subtraction needs a log
        // that has not shrunk below the baseline.
        for (size_t i = all.size() - baseEvents; i-- > 0;) {
            EXPECT_EQ(all[i].Level, "info");
            out.push_back(all[i].Message);
        }
        return out;
    }

    static GroupRecord group(const std::string& name) {
        GroupRecord g;
        g.Name = name;
        return g;
    }

    // The ASSERT leaves only this helper, not the calling test, so a failed insert is reported but
    // the test runs on.
    void addClient(const std::string& mac, const std::string& group) {
        ClientRecord c;
        c.MAC = mac;
        c.Group = group;
        ASSERT_FALSE(store->UpsertClientAdmin(c));
    }

    std::string dir;
    std::shared_ptr<Store> store;
    std::shared_ptr<AppController> ctl;
    size_t baseEvents = 0;
    std::vector<std::string> woken;
    std::set<std::string> failingMACs;
};

}  // namespace

TEST_F(InventoryAPI, GlobalProfileIsStoredAndLoggedWithNormalisedLocale) {
    // One value for each rule: the title keeps its leading spaces, "EN_us" is cut to "en", the
    // unknown layout "xx" falls back to "it", and the volume 140 is capped at 100.
    Reply r = call(&Console::handleAdminGlobalConfig, "POST",
                   R"({"title":"  Aula Magna","language":"EN_us","keyboard_layout":"xx","enable_vnc":true,"sink_volume":140})");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    KioskProfile g = store->GetGlobalProfile();
    EXPECT_EQ(g.Title, "  Aula Magna");
    EXPECT_EQ(g.Language, "en");
    EXPECT_EQ(g.KeyboardLayout, "it");
    EXPECT_TRUE(g.EnableVNC);
    EXPECT_EQ(g.SinkVolume, 100);
    // Absent keys are empty, not the defaults of a new profile.
    EXPECT_FALSE(g.AllowUserLangChange);
    EXPECT_EQ(g.Subtitle, "");
    // The event shows the language and layout as stored, not as sent.
    EXPECT_EQ(newEvents(), std::vector<std::string>{"Configurazione globale predefinita aggiornata (lingua: en, tastiera: it)"});
}

TEST_F(InventoryAPI, GlobalProfileBadBodyIs400AndUnwritableStoreIs500) {
    // An empty body, text that is not JSON, a known key of the wrong type, and an array where an
    // object is expected all get the same answer.
    for (const char* body : {"", "not json", R"({"title":5})", "[1,2]"}) {
        Reply r = call(&Console::handleAdminGlobalConfig, "POST", body);
        EXPECT_EQ(r.code, 400) << body;
        EXPECT_EQ(r.error(), "Dati profilo non validi") << body;
    }
    // A directory in place of the temporary file makes the save fail.
    fs::create_directory(dir + "/config.json.tmp");
    Reply r = call(&Console::handleAdminGlobalConfig, "POST", R"({"title":"X"})");
    EXPECT_EQ(r.code, 500);
    EXPECT_NE(r.error().find("config.json.tmp"), std::string::npos) << r.body;
    // The update is logged only after a successful save, so neither the 400s nor the 500 leave an
    // event.
    EXPECT_TRUE(newEvents().empty());
}

TEST_F(InventoryAPI, WorkstationSaveAndRemove) {
    // The MAC changes in three ways: dashes become colons, letters become upper case and the
    // one-digit last byte "1" is padded to "01". The unknown key is ignored, not refused.
    Reply r = call(&Console::handleAdminClient, "POST",
                   R"({"mac":"aa-bb-cc-dd-ee-1","name":" PC Aula ","group":"Lab","hostname":"pc-1","pxe_mode":"menu",)"
                   R"("use_custom_config":true,"custom":{"language":"de"},"unknown_key":1})");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    auto clients = store->ListClients();
    // Stops the test here if the count is wrong, since clients[0] below would then be out of
    // range.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].MAC, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(clients[0].Name, "PC Aula");
    EXPECT_EQ(clients[0].Group, "Lab");
    EXPECT_EQ(clients[0].Custom.Language, "de");

    // Deletion takes the MAC from the query and normalises it too, so the lower-case form finds
    // the record.
    r = call(&Console::handleAdminClient, "DELETE", "", "mac=aa:bb:cc:dd:ee:01");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_TRUE(store->ListClients().empty());

    // The saved name is shown as sent, the MAC normalised.
    EXPECT_EQ(newEvents(), (std::vector<std::string>{"Salvato profilo postazione AA:BB:CC:DD:EE:01 ( PC Aula )",
                                                     "Rimossa postazione AA:BB:CC:DD:EE:01 dall'inventario"}));
}

TEST_F(InventoryAPI, WorkstationErrors) {
    const struct {
        const char* method;
        const char* body;
        const char* query;
        const char* error;
    } cases[] = {
        {"POST", "{not json", "", "Dati PC non validi"},
        {"POST", R"({"mac":"AA:BB:CC:DD:EE:01","name":7})", "", "Dati PC non validi"},
        {"POST", R"({"mac":"00:00:00:00:00:00","name":"x"})", "", "indirizzo MAC non valido"},
        {"POST", R"({"name":"senza mac"})", "", "indirizzo MAC non valido"},
        {"DELETE", "", "", "indirizzo MAC non valido"},
        {"DELETE", "", "mac=zz", "indirizzo MAC non valido"},
    };
    // The rows cover both stages: bodies that cannot be read as a workstation, then readable
    // requests whose MAC is missing, malformed or all zeros. A missing MAC gets the same message
    // as a bad one, for saving and for deleting.
    for (const auto& c : cases) {
        Reply r = call(&Console::handleAdminClient, c.method, c.body, c.query);
        EXPECT_EQ(r.code, 400) << c.body << c.query;
        // Boost.JSON writes the keys in the order they are listed, so this also fixes "error"
        // before "ok" in the reply.
        EXPECT_EQ(r.body, bj::serialize(bj::object{{"error", c.error}, {"ok", false}}) + "\n");
    }
    EXPECT_TRUE(store->ListClients().empty());
    EXPECT_TRUE(newEvents().empty());
}

TEST_F(InventoryAPI, GroupSaveReturnsTheStoredRecordAndRenames) {
    // The workstation names the group before any such record exists; the rename below must still
    // reach it.
    addClient("AA:BB:CC:DD:EE:01", "aula 1");
    // An empty orig_id creates a group. The name is trimmed to "Aula 1", and its lower-case form
    // "aula 1" becomes the id.
    Reply r = call(&Console::handleAdminGroup, "POST",
                   R"({"orig_id":"","group":{"name":"  Aula 1 ","description":" primo piano ","profile":{"language":"FR"}}})");
    ASSERT_EQ(r.code, 200) << r.body;
    // "group" before "ok"; the record in declaration order with its key as id.
    EXPECT_EQ(r.body.rfind(R"({"group":{"id":"aula 1","name":"Aula 1","description":"primo piano","use_custom_config":false,"pxe_mode":"inherit","profile":{)", 0), 0u) << r.body;
    // The tail compared is 13 characters long, counting the final newline.
    EXPECT_EQ(r.body.substr(r.body.size() - 13), "},\"ok\":true}\n");
    EXPECT_EQ(r.json().at("group").at("profile").at("language"), "fr");

    // A filled orig_id picks the record to rename. The id is derived from the name, so it changes
    // as well, and callers must use the returned one from then on.
    r = call(&Console::handleAdminGroup, "POST", R"({"orig_id":"aula 1","group":{"name":"Aula Uno"}})");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.json().at("group").at("id"), "aula uno");
    // Members are matched without regard to case: this one held "aula 1" and now carries the new
    // name as displayed.
    EXPECT_EQ(store->ListClients().at(0).Group, "Aula Uno");

    EXPECT_EQ(newEvents(), (std::vector<std::string>{"Salvato gruppo 'Aula 1'", "Salvato gruppo 'Aula Uno'"}));
}

TEST_F(InventoryAPI, GroupSaveErrors) {
    ASSERT_TRUE(store->UpsertGroup("", group("Lab")).ok());
    // A second group is needed so that renaming it can collide with the first.
    ASSERT_TRUE(store->UpsertGroup("", group("Aula")).ok());
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {"", "JSON non valido"},
        {"{\"orig_id\":", "JSON non valido"},
        {R"({"orig_id":3,"group":{"name":"X"}})", "JSON non valido"},
        {R"({"group":{"name":["X"]}})", "JSON non valido"},
        {R"("text")", "JSON non valido"},
        {R"({"orig_id":"","group":{"name":"   "}})", "il nome del gruppo è obbligatorio"},
        {R"({"orig_id":"aula"})", "il nome del gruppo è obbligatorio"},
        {"null", "il nome del gruppo è obbligatorio"},
        {R"({"orig_id":"aula","group":{"name":"LAB"}})", "esiste già un gruppo chiamato \"LAB\""},
    };
    // Bodies of the wrong shape or type are reported as bad JSON. Well-formed ones without a
    // usable name, a bare null among them, get as far as the name check. In the last row "LAB"
    // clashes with the stored "Lab", because names are compared without case.
    for (const auto& c : cases) {
        Reply r = call(&Console::handleAdminGroup, "POST", c.body);
        EXPECT_EQ(r.code, 400) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
    EXPECT_EQ(store->ListGroupRecords().size(), 2u);
    EXPECT_TRUE(newEvents().empty());
}

TEST_F(InventoryAPI, GroupDeleteByIdOrByName) {
    ASSERT_TRUE(store->UpsertGroup("", group("Lab")).ok());
    // These two differ from "Lab" in case and in a trailing space, yet both must count as members.
    addClient("AA:BB:CC:DD:EE:01", "lab");
    addClient("AA:BB:CC:DD:EE:02", "LAB ");
    addClient("AA:BB:CC:DD:EE:03", "Ufficio");

    // The id decodes to " lab " and is trimmed to the key "lab".
    Reply r = call(&Console::handleAdminGroup, "DELETE", "", "id=%20lab%20");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"detached\":2,\"ok\":true}\n");
    EXPECT_TRUE(store->ListGroupRecords().empty());

    // Empty id: the name is the key, even for a group only workstations name.
    r = call(&Console::handleAdminGroup, "DELETE", "", "id=+&name=+Ufficio+");
    // A plus sign decodes to a space, so the id is blank once trimmed and the name "Ufficio" is
    // used. No group record of that name was ever saved, but its one workstation is still
    // detached.
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"detached\":1,\"ok\":true}\n");

    // With both values blank there is no key left, and the request is refused instead of matching
    // workstations without a group.
    r = call(&Console::handleAdminGroup, "DELETE", "", "id=&name=%20");
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.error(), "identificativo gruppo non valido");

    // Deleting a group keeps its workstations; only their group is emptied.
    for (const auto& c : store->ListClients()) EXPECT_EQ(c.Group, "") << c.MAC;
    // The first event quotes the trimmed id that was sent, 'lab', not the stored name "Lab".
    EXPECT_EQ(newEvents(),
              (std::vector<std::string>{"Eliminato gruppo 'lab' (2 postazioni riportate alla configurazione standard)",
                                        "Eliminato gruppo 'Ufficio' (1 postazioni riportate alla configurazione standard)"}));
}

TEST_F(InventoryAPI, WakeGroupCountsTheMembersReached) {
    addClient("AA:BB:CC:DD:EE:01", "Aula 1");
    addClient("AA:BB:CC:DD:EE:02", "aula 1");
    addClient("AA:BB:CC:DD:EE:03", "AULA 1");
    addClient("AA:BB:CC:DD:EE:04", "Aula 2");
    failingMACs = {"AA:BB:CC:DD:EE:02"};

    // The group is trimmed and matched without case, which finds three of the four workstations.
    // The action is trimmed and lower-cased as well.
    Reply r = call(&Console::handleAdminGroupAction, "POST", R"({"group":" Aula 1 ","action":"  WoL "})");
    EXPECT_EQ(r.code, 200);
    // One of the three sends fails, so affected is 2 while total stays 3; a failed send does not
    // turn the reply into an error.
    EXPECT_EQ(r.body, "{\"affected\":2,\"ok\":true,\"total\":3}\n");
    // Compared as sets, because the order of sending is not part of what is checked. The failing
    // address is included, as it was tried.
    EXPECT_EQ(std::set<std::string>(woken.begin(), woken.end()),
              (std::set<std::string>{"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"}));

    woken.clear();
    // A group without members is not an error: the reply is 0 of 0, and it is logged too.
    r = call(&Console::handleAdminGroupAction, "POST", R"({"group":"Vuoto","action":"wol"})");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"affected\":0,\"ok\":true,\"total\":0}\n");
    EXPECT_TRUE(woken.empty());

    EXPECT_EQ(newEvents(), (std::vector<std::string>{"Inviato Wake-on-LAN al gruppo 'Aula 1' (2/3 postazioni)",
                                                     "Inviato Wake-on-LAN al gruppo 'Vuoto' (0/0 postazioni)"}));
}

TEST_F(InventoryAPI, ResetGroupToGlobal) {
    // This workstation has its own configuration and boot mode, the second only a group, so the
    // loop below shows that all three fields are reset.
    ClientRecord c;
    c.MAC = "AA:BB:CC:DD:EE:01";
    c.Group = "Lab";
    c.UseCustomConfig = true;
    c.PXEMode = "install";
    ASSERT_FALSE(store->UpsertClientAdmin(c));
    addClient("AA:BB:CC:DD:EE:02", "lab");

    Reply r = call(&Console::handleAdminGroupAction, "POST", R"({"group":"Lab","action":"RESET_GLOBAL"})");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"affected\":2,\"ok\":true}\n");
    for (const auto& x : store->ListClients()) {
        EXPECT_EQ(x.Group, "");
        EXPECT_FALSE(x.UseCustomConfig);
        EXPECT_EQ(x.PXEMode, "inherit");
    }
    // The first reset emptied the members' group, so the same request now finds nobody and still
    // succeeds.
    r = call(&Console::handleAdminGroupAction, "POST", R"({"group":"Lab","action":"reset_global"})");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "{\"affected\":0,\"ok\":true}\n");
    EXPECT_EQ(newEvents(), (std::vector<std::string>{"Ripristinata configurazione globale per il gruppo 'Lab' (2 postazioni)",
                                                     "Ripristinata configurazione globale per il gruppo 'Lab' (0 postazioni)"}));
}

TEST_F(InventoryAPI, GroupActionErrors) {
    // A real member of "Lab", so that an action wrongly carried out would show up in woken or in
    // the events.
    addClient("AA:BB:CC:DD:EE:01", "Lab");
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {"", "JSON non valido"},
        {"{\"group\":", "JSON non valido"},
        {R"({"group":["Lab"],"action":"wol"})", "JSON non valido"},
        {"[]", "JSON non valido"},
        {R"({"group":"  ","action":"wol"})", "Seleziona un gruppo valido"},
        {R"({"action":"wol"})", "Seleziona un gruppo valido"},
        {R"({"group":"Lab","action":"reboot"})", "Azione di gruppo non supportata"},
        {R"({"group":"Lab"})", "Azione di gruppo non supportata"},
    };
    // An array as the body or as the group is bad JSON. A missing field is treated like an empty
    // one: no group means none was selected, no action means an unsupported one.
    for (const auto& c : cases) {
        Reply r = call(&Console::handleAdminGroupAction, "POST", c.body);
        EXPECT_EQ(r.code, 400) << c.body;
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
    EXPECT_TRUE(woken.empty());
    EXPECT_TRUE(newEvents().empty());
}

TEST_F(InventoryAPI, RoutesSitBehindTheLogin) {
    // Built while the console is open and used again after the password is set, which shows that
    // the login is checked on each request and not when the mux is built.
    http::Handler mux = ctl->buildAdminMux();
    auto route = [&](const std::string& method, const std::string& target) {
        http::Request r;
        r.method = method;
        r.target = target;
        // Fills in the request's path and query from the target, as the mux needs them.
        EXPECT_TRUE(http::parseRequestTarget(target, r));
        http::ResponseRecorder w;
        mux(r, w);
        return w;
    };
    const char* paths[] = {"/api/admin/global-config", "/api/admin/client", "/api/admin/group",
                           "/api/admin/group-action", "/api/admin/export-usb-conf"};
    // Open console: each path reaches its own handler.
    for (const char* p : {"/api/admin/global-config", "/api/admin/client", "/api/admin/group", "/api/admin/group-action"})
        EXPECT_EQ(route("GET", p).code, 405) << p;
    // The export accepts GET, so it is recognised by its attachment header instead of a 405.
    EXPECT_EQ(route("GET", "/api/admin/export-usb-conf").headers.get("Content-Disposition"),
              "attachment; filename=\"velmio.conf\"");

    ServerSettings s = store->GetSettings();
    ASSERT_FALSE(store->UpdateSettings("segreta", s));
    // These requests carry no cookie, and the login answers before any handler: the paths that
    // gave their own replies above now all return the same 401 body.
    for (const char* p : paths) {
        auto w = route("POST", p);
        EXPECT_EQ(w.code, 401) << p;
        EXPECT_EQ(w.body, "{\"auth_required\":true,\"error\":\"Autenticazione richiesta\",\"ok\":false}\n");
    }
}
