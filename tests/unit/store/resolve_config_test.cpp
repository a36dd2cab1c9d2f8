// Resolution of a workstation's effective configuration and the contact it
// records.
#include "resolve_fixture.hpp"

#include "store/effective_config.hpp"

#include <functional>

namespace velmio::testing {
namespace {

namespace bj = boost::json;

constexpr const char* kMAC = "AA:BB:CC:DD:EE:01";

// The server and domain get names found in no other layer, so a resolved value shows where it came
// from.
ConfigBackup baseBackup() {
    ConfigBackup b;
    b.Global.DefaultServer = "global-srv";
    b.Global.DefaultDomain = "GLOBALDOM";
    b.Clients[kMAC] = plainClient(kMAC, b.Global);
    return b;
}

// Works only on a backup made by baseBackup(), which has put the entry in place: for a missing key
// the map would add an empty optional, and this would dereference it.
ClientRecord& ws(ConfigBackup& b) { return *b.Clients[kMAC]; }

// A case lists only the keys it is about. The default MAC is the known workstation, and an empty
// localIP means that no adapter override can apply.
struct ResolveCase {
    const char* name;
    std::function<void(ConfigBackup&)> setup;
    std::string mac = kMAC;
    std::string localIP;
    std::map<std::string, bj::value> expect;
};

class ResolveConfigTest : public TempStoreTest {};

// The layers go from the global profile through the adapter override and the group to the
// workstation, and then come the values the user last chose. Each case changes a fresh base, so
// what it does not mention keeps the base value.
TEST_F(ResolveConfigTest, ResolutionTable) {
    const std::vector<ResolveCase> cases = {
        {"adapter override replaces server, keeps global domain",
         [](ConfigBackup& b) { b.Settings.AdapterOverrides["10.9.9.1"] = {"srv-B", "", " gw.lan "}; },
         kMAC, "10.9.9.1",
         {{"default_server", "srv-B"}, {"default_domain", "GLOBALDOM"}, {"rd_gateway", "gw.lan"}}},
        {"adapter override of another address has no effect",
         [](ConfigBackup& b) { b.Settings.AdapterOverrides["10.9.9.2"] = {"srv-B", "DOM-B", ""}; },
         kMAC, "10.9.9.1",
         {{"default_server", "global-srv"}, {"default_domain", "GLOBALDOM"}}},
        {"group with empty server takes the adapter server",
         [](ConfigBackup& b) {
             b.Settings.AdapterOverrides["10.9.9.1"] = {"srv-B", "", ""};
             KioskProfile gp = b.Global;
             // An empty server in a group means "not set", so the adapter's server shows through,
             // while the group's title still applies.
             gp.DefaultServer = "";
             gp.Title = "Aula";
             b.Groups["lab"] = customGroup("lab", gp);
             // The spelling differs from the key "lab" on purpose, as membership ignores case.
             ws(b).Group = "LAB";
         },
         kMAC, "10.9.9.1",
         {{"default_server", "srv-B"}, {"title", "Aula"}}},
        {"group without domain and domain change forbidden gives an empty domain",
         [](ConfigBackup& b) {
             KioskProfile gp = b.Global;
             gp.DefaultDomain = "";
             // Here an empty domain is a real setting: as users may not change it, it is passed on
             // empty and GLOBALDOM does not return. An empty server, by contrast, always falls
             // through in these cases.
             gp.AllowUserDomainChange = false;
             b.Groups["lab"] = customGroup("lab", gp);
             ws(b).Group = "lab";
         },
         kMAC, "", {{"default_domain", ""}, {"allow_user_domain_change", false}}},
        {"group profile ignored when use_custom_config is false",
         [](ConfigBackup& b) {
             KioskProfile gp = b.Global;
             gp.DefaultServer = "group-srv";
             GroupRecord g = customGroup("lab", gp);
             // The record keeps its own server but the switch is off, so none of its profile may
             // reach the result.
             g.UseCustomConfig = false;
             b.Groups["lab"] = g;
             ws(b).Group = "lab";
         },
         kMAC, "", {{"default_server", "global-srv"}}},
        {"workstation profile over group over global",
         [](ConfigBackup& b) {
             KioskProfile gp = b.Global;
             gp.DefaultServer = "group-srv";
             gp.SinkVolume = 40;
             b.Groups["lab"] = customGroup("lab", gp);
             ws(b).Group = "lab";
             ws(b).UseCustomConfig = true;
             // Empty and blank texts fall back to the layer below, giving the group's server and
             // the title that the group copied from the global profile. A number has no blank
             // form, so 10 replaces the group's 40.
             ws(b).Custom.DefaultServer = "";
             ws(b).Custom.Title = "  ";
             ws(b).Custom.SinkVolume = 10;
         },
         kMAC, "",
         {{"default_server", "group-srv"}, {"title", "Postazione Velmio"}, {"sink_volume", 10}}},
        {"VNC values only from the global profile",
         [](ConfigBackup& b) {
             b.Global.EnableVNC = true;
             b.Global.VNCPassword = " globalpw ";
             b.Global.VNCRequireConsent = false;
             KioskProfile gp = b.Global;
             // The group and the workstation both contradict the global profile on VNC, and
             // neither may have a say. The global password also arrives without its outer blanks.
             gp.EnableVNC = false;
             gp.VNCRequireConsent = true;
             b.Groups["lab"] = customGroup("lab", gp);
             ws(b).Group = "lab";
             ws(b).UseCustomConfig = true;
             ws(b).Custom.EnableVNC = true;
             ws(b).Custom.VNCPassword = "ownpw";
         },
         kMAC, "",
         {{"enable_vnc", true}, {"vnc_password", "globalpw"}, {"vnc_require_consent", false}}},
        {"workstation enabling VNC with its own password while global is off",
         [](ConfigBackup& b) {
             ws(b).UseCustomConfig = true;
             ws(b).Custom.EnableVNC = true;
             // A password set on the workstation must not leak into the result while the global
             // switch is off.
             ws(b).Custom.VNCPassword = "ownpw";
         },
         kMAC, "", {{"enable_vnc", false}, {"vnc_password", ""}, {"vnc_require_consent", true}}},
        {"global VNC with a blank password is off",
         [](ConfigBackup& b) {
             b.Global.EnableVNC = true;
             // After trimming no password is left, and VNC is then reported as off although the
             // switch is on.
             b.Global.VNCPassword = "   ";
         },
         kMAC, "", {{"enable_vnc", false}, {"vnc_password", ""}}},
        {"last used values where allowed",
         [](ConfigBackup& b) {
             ws(b).HasLastUsed = true;
             ws(b).LastUsedServer = "X";
             // The user's last domain counts even when empty, as a choice of no domain, and
             // replaces GLOBALDOM. A blank last server does not count, as a later case shows.
             ws(b).LastUsedDomain = "";
             ws(b).LastUsedUser = "U";
         },
         kMAC, "", {{"default_server", "X"}, {"default_domain", ""}, {"default_user", "U"}}},
        {"last used ignored with clear_all_on_disconnect",
         [](ConfigBackup& b) {
             // With this setting nothing of the last session may come back, so the user name also
             // returns to the one in the profile.
             b.Global.ClearAllOnDisconnect = true;
             b.Global.DefaultUser = "profile-user";
             ws(b).HasLastUsed = true;
             ws(b).LastUsedServer = "X";
             ws(b).LastUsedUser = "U";
         },
         kMAC, "",
         {{"default_server", "global-srv"}, {"default_domain", "GLOBALDOM"}, {"default_user", "profile-user"}}},
        {"last used server and domain only where the profile lets them change",
         [](ConfigBackup& b) {
             b.Global.AllowUserServerChange = false;
             b.Global.AllowUserDomainChange = false;
             ws(b).HasLastUsed = true;
             ws(b).LastUsedServer = "X";
             ws(b).LastUsedDomain = "D";
             // The two flags cover server and domain only. The last user is still taken over, here
             // as an empty name.
             ws(b).LastUsedUser = "";
         },
         kMAC, "", {{"default_server", "global-srv"}, {"default_domain", "GLOBALDOM"}, {"default_user", ""}}},
        {"blank last used server keeps the profile server",
         [](ConfigBackup& b) {
             ws(b).HasLastUsed = true;
             ws(b).LastUsedServer = " ";
             // The values are taken one by one: the blank server is skipped, but the domain stored
             // with it is used.
             ws(b).LastUsedDomain = "D";
         },
         kMAC, "", {{"default_server", "global-srv"}, {"default_domain", "D"}}},
        {"user locale wins where language changes are allowed",
         [](ConfigBackup& b) {
             ws(b).HasLastLocale = true;
             ws(b).LastLanguage = "en";
             ws(b).LastKeyboard = "us";
         },
         kMAC, "", {{"language", "en"}, {"keyboard_layout", "us"}}},
        {"user locale ignored where language changes are forbidden",
         [](ConfigBackup& b) {
             b.Global.Language = "de";
             b.Global.KeyboardLayout = "ch";
             b.Global.AllowUserLangChange = false;
             // The workstation's profile was filled from the global one before this case changed
             // it. Copying it again makes both forbid language changes, so the result does not
             // hang on which of them is asked.
             ws(b).Custom = b.Global;
             ws(b).HasLastLocale = true;
             ws(b).LastLanguage = "en";
             ws(b).LastKeyboard = "us";
         },
         kMAC, "", {{"language", "de"}, {"keyboard_layout", "ch"}}},
        {"host name from the display name when none is stored",
         [](ConfigBackup& b) { ws(b).Name = "Aula 3 PC.1"; },
         kMAC, "", {{"hostname", "Aula-3-PC1"}}},
        {"stored host name wins over the display name",
         [](ConfigBackup& b) {
             ws(b).Name = "Aula 3";
             ws(b).Hostname = "pc-07";
         },
         kMAC, "", {{"hostname", "pc-07"}}},
        {"invalid MAC resolves from global and adapter only",
         [](ConfigBackup& b) {
             // The override leaves the server empty, so only the domain comes from the adapter and
             // the server stays global.
             b.Settings.AdapterOverrides["10.9.9.1"] = {"", "DOM-B", ""};
             b.Global.AllowUserLangChange = true;
         },
         "not-a-mac", "10.9.9.1",
         {{"default_server", "global-srv"}, {"default_domain", "DOM-B"}, {"hostname", ""}, {"language", "it"}}},
    };

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ConfigBackup b = baseBackup();
        tc.setup(b);
        // The store is loaded again for each case, because resolving records a contact and would
        // otherwise carry over into the next one.
        load(b);
        ResolvedConfig r = store->ResolveEffectiveConfigForNetwork(tc.mac, "10.9.9.50", tc.localIP, "", "", false);
        // The map has the same 30 keys in every case, even for an invalid MAC, so a new setting
        // has to be counted here.
        EXPECT_EQ(r.config.size(), 30u);
        EXPECT_EQ(r.revision.size(), 16u);
        for (const auto& [k, v] : tc.expect) {
            auto it = r.config.find(k);
            // A missing key ends the whole test, as the next line would otherwise dereference the
            // end iterator. A wrong value is only noted and the other keys are still compared.
            ASSERT_NE(it, r.config.end()) << k;
            EXPECT_EQ(it->second, v) << k << " = " << bj::serialize(it->second);
        }
    }
}

TEST_F(ResolveConfigTest, FirstContactCreatesRecordAndLaterContactsRefreshIt) {
    load(ConfigBackup{});
    // The clock is fixed so that the contact time can be compared as exact text.
    setStoreClock(&fixedNow);
    // The MAC comes with dashes and in lower case, but the record is created under the canonical
    // form. The name hint "PC 01" is cleaned to "PC-01" and appears in this very answer, not only
    // from the next contact on.
    auto r = store->ResolveEffectiveConfigForNetwork("aa-bb-cc-dd-ee-02", "10.0.0.7", "", "1.2", "PC 01", false);
    EXPECT_EQ(r.config["hostname"], bj::value("PC-01"));
    ClientRecord c = client("AA:BB:CC:DD:EE:02");
    EXPECT_EQ(c.Hostname, "PC-01");
    EXPECT_EQ(c.PXEMode, "inherit");
    EXPECT_EQ(c.LastIP, "10.0.0.7");
    EXPECT_EQ(c.LastVersion, "1.2");
    EXPECT_EQ(c.LastSeen, kFixedNowText);
    // The last argument was false, so this contact was no boot.
    EXPECT_EQ(c.BootCount, 0);
    EXPECT_NE(configText().find("AA:BB:CC:DD:EE:02"), std::string::npos) << "contact must be saved";

    // Another hint, no address or version: only the contact time moves; a
    // boot counts.
    store->ResolveEffectiveConfigForNetwork("AA:BB:CC:DD:EE:02", "", "", "", "other", true);
    store->ResolveEffectiveConfigForNetwork("AA:BB:CC:DD:EE:02", "", "", "", "", true);
    c = client("AA:BB:CC:DD:EE:02");
    EXPECT_EQ(c.Hostname, "PC-01");
    EXPECT_EQ(c.LastIP, "10.0.0.7");
    EXPECT_EQ(c.LastVersion, "1.2");
    // Two contacts with the boot flag make 2, while the empty address and version did not erase
    // the stored ones.
    EXPECT_EQ(c.BootCount, 2);

    // Without a usable MAC nothing is recorded.
    auto before = store->Snapshot();
    store->ResolveEffectiveConfigForNetwork("00:00:00:00:00:00", "10.0.0.8", "", "", "x", true);
    EXPECT_EQ(store->Snapshot(), before);
}

TEST_F(ResolveConfigTest, RevisionFollowsTheMap) {
    ConfigBackup b = baseBackup();
    load(b);
    auto r1 = store->ResolveEffectiveConfigForNetwork(kMAC, "10.0.0.7", "", "", "", true);
    auto r2 = store->ResolveEffectiveConfigForNetwork(kMAC, "10.0.0.8", "", "9", "", false);
    // The two calls differ in address, version and boot flag. If any of these entered the hash,
    // the revision would change without any change in the settings.
    EXPECT_EQ(r1.revision, r2.revision) << "contact data is not part of the configuration";

    // Any value that reaches the map changes the revision; each change is
    // checked against the unchanged base.
    std::vector<std::function<void(ConfigBackup&)>> changes = {
        [](ConfigBackup& x) { x.Global.Title = "Altro"; },
        [](ConfigBackup& x) { x.Global.EnablePrinters = false; },
        [](ConfigBackup& x) { x.Global.SinkVolume = 84; },
        [](ConfigBackup& x) { x.Global.ExtraFreeRDPArgs = "/f"; },
        [](ConfigBackup& x) { ws(x).Hostname = "pc-1"; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        // Each change is applied to a copy of the base, so one change cannot hide behind an
        // earlier one.
        ConfigBackup c = b;
        changes[i](c);
        load(c);
        auto r = store->ResolveEffectiveConfigForNetwork(kMAC, "", "", "", "", false);
        EXPECT_NE(r.revision, r1.revision);
    }
    // A value outside the map (the boot mode) leaves it alone.
    ConfigBackup c = b;
    c.Global.DefaultPXEMode = "menu";
    load(c);
    EXPECT_EQ(store->ResolveEffectiveConfigForNetwork(kMAC, "", "", "", "", false).revision, r1.revision);
}

// The keys are added in reverse order, yet the hashed text has them sorted, so the order of
// insertion does not matter. The accented letter stays as its two UTF-8 bytes, while the angle
// brackets and the ampersand are escaped. A change to any of these rules would give every
// unchanged configuration a new revision, which is why the expected value is written out. It has
// 16 hex digits, a quarter of a full SHA-256.
TEST(EffectiveConfigRevision, HashesCompactSortedJSONWithHTMLEscapes) {
    EffectiveConfig m;
    m["d"] = "\xc3\xa8";
    m["c"] = 85;
    m["b"] = true;
    m["a_key"] = "<x>&\"";
    // sha256('{"a_key":"\u003cx\u003e\u0026\"","b":true,"c":85,"d":"è"}')
    EXPECT_EQ(effectiveConfigRevision(m), "39d60c3412f6b5ac");
}

}  // namespace
}  // namespace velmio::testing
