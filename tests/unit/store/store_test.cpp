/*
 * Checks how a Store loads, repairs, changes and saves its configuration, and how it keeps events
 * in memory. The loading tests write a document by hand before opening the store, because it is
 * read at that moment, and then compare the repaired copy in memory with the file, which stays
 * untouched until a setter saves. The settings tests call a setter and look at both sides; opening
 * another store on the same directory proves that a value reached the disk. The suite names are
 * aliases of one fixture, so each test starts with its own directory.
 */
#include "store_fixture.hpp"

#include "store/normalize.hpp"
#include "store/records_json.hpp"

#include "../file_attrs.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace velmio;
using storetest::DataDirTest;
namespace fs = std::filesystem;

using testfiles::kFilesHaveModes;
using testfiles::modeOf;

using StoreLoad = DataDirTest;
using StoreSettings = DataDirTest;
using StoreEvents = DataDirTest;

TEST_F(StoreLoad, NewDataDirGetsDirectoriesAndDefaultDocument) {
    dir += "/nested/data";  // missing parents are created too
    auto s = open();
    ASSERT_TRUE(s);
    if (kFilesHaveModes) {
        EXPECT_EQ(modeOf(dir + "/pxeroot"), 0755u);
        EXPECT_EQ(modeOf(dir + "/isos"), 0755u);
    }
    EXPECT_EQ(s->PXERoot(), dir + "/pxeroot");
    EXPECT_EQ(s->DataDir(), dir);
    if (kFilesHaveModes) {
        EXPECT_EQ(modeOf(configPath()), 0600u);
    }
    EXPECT_FALSE(fs::exists(configPath() + ".tmp"));
    // Compared byte for byte with a reference file, so a change to the defaults or to the encoding
    // needs that file updated as well.
    EXPECT_EQ(readConfig(), readFile(VELMIO_TEST_DATA "/store/default_config.json"));
    EXPECT_EQ(s->Snapshot(), persistedData{});
}

TEST_F(StoreLoad, DataDirThatIsAFileFails) {
    writeConfig("x");
    // Uses the file just written as the data directory. Directories cannot be created beneath a
    // file, so opening must fail with an error that names the step.
    dir = configPath();
    auto r = Store::NewStore(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("mkdir"), std::string::npos) << r.error().text();
}

TEST_F(StoreLoad, UnusableDocumentIsServedAsDefaultsAndKeptUntilTheNextSave) {
    // Three ways to be unusable: text that breaks off, a string where a number belongs, and an
    // array instead of an object. A single wrong type is enough to make the whole document fall
    // back to defaults.
    const char* bad[] = {"{\"settings\": {\"http_port\": 9000,", "{\"global\":{\"sink_volume\":\"85\"}}", "[]"};
    for (const char* text : bad) {
        writeConfig(text);
        // Removes the copy made in the previous round, so that each text has to produce its own.
        fs::remove(configPath() + ".invalid");
        auto s = open();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Snapshot(), persistedData{}) << text;
        EXPECT_EQ(readConfig(), text);  // the load never rewrites it
        // The first save would overwrite the only copy of the unreadable text, so the store has to
        // set it aside as .invalid first.
        ASSERT_FALSE(s->SetConsoleLanguage("en"));
        EXPECT_EQ(readFile(configPath() + ".invalid"), text);
        EXPECT_NE(readConfig().find("\"console_language\": \"en\""), std::string::npos);
    }
}

// One old document exercises many migration rules at once. Values that are absent, empty, null or
// out of range each have their own treatment, so a change to one field of the text can affect
// several checks.
TEST_F(StoreLoad, MigrationOfOlderDocuments) {
    writeConfig(R"({
      "settings": {"http_port": 0, "admin_port": -5, "bind_ip": " 10.0.0.7 ", "console_language": "EN-us",
                   "adapter_overrides": {"x": {"default_server": "s"}}},
      "global": {"title": "Postazione Thin Client RDP", "allow_user_lang_change": false,
                 "allow_user_net_change": false, "enable_vnc": true, "vnc_password": "pw",
                 "sink_volume": 0, "source_volume": 0},
      "groups": {
        "Aula": {"name": "  Aula 2 ", "pxe_mode": "", "profile": {"language": "DE", "sink_volume": 300}},
        "vuoto": {"name": "   "},
        "nullo": null,
        "cfg": {"name": "Cfg", "use_custom_config": false, "profile": {"allow_user_display_change": false}}
      },
      "clients": {
        "AA:BB:CC:DD:EE:01": {"mac": "AA:BB:CC:DD:EE:01", "group": " Lab ", "pxe_mode": "",
                              "custom": {"language": "", "allow_user_bt_change": false, "sink_volume": 500}},
        "aa-bb-cc-dd-ee-02": {"mac": "x", "has_last_locale": true, "last_language": "FR-fr", "last_keyboard": "US",
                              "custom": {"language": "pt_BR", "keyboard_layout": "xx", "enable_vnc": false,
                                         "vnc_require_consent": false}},
        "AA:BB:CC:DD:EE:03": null,
        "AA:BB:CC:DD:EE:04": {"group": "LAB"}
      },
      "unknown_top": 1
    })");
    const std::string before = readConfig();
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(readConfig(), before);  // migration stays in memory until something is saved
    persistedData d = s->Snapshot();

    // Ports of 0 and -5 are out of range and are replaced by the defaults, 8080 and 8090.
    EXPECT_EQ(d.Settings.HTTPPort, 8080);
    EXPECT_EQ(d.Settings.AdminPort, 8090);
    // The older single address is trimmed and becomes a list with one entry.
    EXPECT_EQ(d.Settings.BindIPs, std::vector<std::string>{"10.0.0.7"});
    EXPECT_EQ(d.Settings.BindIP, "10.0.0.7");
    EXPECT_EQ(d.Settings.TransferProtocol, "http");
    EXPECT_EQ(d.Settings.ConsoleLanguage, "en");
    EXPECT_EQ(d.Settings.AdapterOverrides.size(), 1u);  // not validated at load
    EXPECT_FALSE(d.Settings.EnableTFTP);                 // absent flags stay false

    const KioskProfile& g = d.Global;
    // The former default title is replaced by the current one, but only on an exact match, as a
    // case in the next test shows.
    EXPECT_EQ(g.Title, "Postazione Velmio");
    EXPECT_EQ(g.Subtitle, "");
    EXPECT_EQ(g.Language, "it");
    EXPECT_EQ(g.KeyboardLayout, "it");
    EXPECT_TRUE(g.AllowUserLangChange);  // forced with the missing language
    EXPECT_FALSE(g.AllowUserNetChange);  // present and false: kept
    EXPECT_TRUE(g.AllowUserBtChange);    // absent: true
    EXPECT_TRUE(g.EnableAudio);
    EXPECT_TRUE(g.VNCRequireConsent);
    EXPECT_FALSE(g.EnablePrinters);  // absent redirections other than audio stay false
    EXPECT_EQ(g.DefaultPXEMode, "live");
    // Both volumes are 0 in the document, and only that combination is raised to 85. If either is
    // non-zero, both are kept.
    EXPECT_EQ(g.SinkVolume, 85);
    EXPECT_EQ(g.SourceVolume, 85);

    ASSERT_EQ(d.Groups.size(), 3u);  // aula 2, cfg and the implicit lab
    // The group moves from the key "Aula" to its trimmed, lower-cased name. The entries with a
    // blank name or a null value are dropped.
    const GroupRecord& aula = *d.Groups.at("aula 2");
    EXPECT_EQ(aula.ID, "aula 2");
    EXPECT_EQ(aula.Name, "Aula 2");
    // The flag is absent in the document and counts as true, whereas "cfg" below sets it to false
    // and keeps it.
    EXPECT_TRUE(aula.UseCustomConfig);
    EXPECT_EQ(aula.PXEMode, "inherit");
    EXPECT_EQ(aula.Profile.Language, "de");
    EXPECT_EQ(aula.Profile.KeyboardLayout, "it");
    // Group volumes are limited to 100 at load, so 300 is cut; the workstation's 500 further down
    // is not.
    EXPECT_EQ(aula.Profile.SinkVolume, 100);
    EXPECT_TRUE(aula.Profile.AllowUserDisplayChange);
    EXPECT_FALSE(aula.Profile.AllowUserServerChange);
    const GroupRecord& cfg = *d.Groups.at("cfg");
    EXPECT_FALSE(cfg.UseCustomConfig);
    EXPECT_FALSE(cfg.Profile.AllowUserDisplayChange);
    const GroupRecord& lab = *d.Groups.at("lab");
    EXPECT_EQ(lab.Name, "Lab");  // from the first workstation naming it
    // A group that exists only because workstations name it starts without a custom profile of its
    // own. " Lab " and "LAB" lead to the same group.
    EXPECT_FALSE(lab.UseCustomConfig);
    EXPECT_EQ(lab.PXEMode, "inherit");
    // The implicit group gets the global profile as it stands after migration, not as it was in
    // the file.
    EXPECT_EQ(lab.Profile, g);

    const ClientRecord& c1 = *d.Clients.at("AA:BB:CC:DD:EE:01");
    EXPECT_EQ(c1.Group, " Lab ");  // the text itself is not changed
    EXPECT_EQ(c1.PXEMode, "");
    EXPECT_EQ(c1.Custom.SinkVolume, 500);  // volumes are not clamped at load
    EXPECT_EQ(c1.Custom.Language, "it");
    EXPECT_TRUE(c1.Custom.AllowUserLangChange);
    EXPECT_FALSE(c1.Custom.AllowUserBtChange);
    EXPECT_FALSE(c1.Custom.AllowUserNetChange);  // copied from the global profile
    // The record says nothing about VNC, so the switch and the password come from the global
    // profile.
    EXPECT_TRUE(c1.Custom.EnableVNC);
    EXPECT_EQ(c1.Custom.VNCPassword, "pw");
    const ClientRecord& c2 = *d.Clients.at("aa-bb-cc-dd-ee-02");  // keys stay as found
    EXPECT_EQ(c2.MAC, "x");
    EXPECT_EQ(c2.Custom.Language, "pt");
    // "xx" is not a known layout, so the default is used; the language pt_BR is only shortened to
    // pt.
    EXPECT_EQ(c2.Custom.KeyboardLayout, "it");
    EXPECT_FALSE(c2.Custom.EnableVNC);
    // This record sets VNC flags of its own, so the global password is not copied in.
    EXPECT_EQ(c2.Custom.VNCPassword, "");
    EXPECT_FALSE(c2.Custom.VNCRequireConsent);
    EXPECT_FALSE(c2.Custom.AllowUserLangChange);
    EXPECT_EQ(c2.LastLanguage, "fr");
    EXPECT_EQ(c2.LastKeyboard, "us");
    ASSERT_TRUE(d.Clients.count("AA:BB:CC:DD:EE:03"));
    // A null entry keeps its key in the document but is not listed: four entries in the map, three
    // in ListClients.
    EXPECT_FALSE(d.Clients.at("AA:BB:CC:DD:EE:03").has_value());
    EXPECT_EQ(s->ListClients().size(), 3u);
}

TEST_F(StoreLoad, SmallerMigrationCases) {
    struct Case {
        const char* doc;
        std::function<void(const persistedData&)> check;
    } cases[] = {
        {R"({"global":{"language":"en","allow_user_bt_change":false,"allow_user_lang_change":false}})",
         [](const persistedData& d) {
             EXPECT_FALSE(d.Global.AllowUserBtChange);
             // The language is present here, so the refusal is kept; the document above had none
             // and was forced to true.
             EXPECT_FALSE(d.Global.AllowUserLangChange);
             EXPECT_EQ(d.Global.Language, "en");
             EXPECT_EQ(d.Global.KeyboardLayout, "it");
         }},
        {R"({"global":{"title":"Postazione Thin Client RDP ","sink_volume":0,"source_volume":20}})",
         [](const persistedData& d) {
             // The trailing blank makes this differ from the former default title, so it is left
             // as the user's own.
             EXPECT_EQ(d.Global.Title, "Postazione Thin Client RDP ");
             // The source volume is 20, so the sink's 0 counts as a deliberate value and stays.
             EXPECT_EQ(d.Global.SinkVolume, 0);
             EXPECT_EQ(d.Global.SourceVolume, 20);
         }},
        {R"({"settings":{"bind_ip":"multi","bind_ips":[" auto ","10.0.0.1","10.0.0.1","10.0.0.2"],"transfer_protocol":"TFTP"}})",
         [](const persistedData& d) {
             // "auto" and the repeated address are removed. Two addresses are left, and BindIP
             // holds "multi" in place of a single one.
             EXPECT_EQ(d.Settings.BindIPs, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
             EXPECT_EQ(d.Settings.BindIP, "multi");
             EXPECT_EQ(d.Settings.TransferProtocol, "TFTP");  // only an empty one is filled in
         }},
        {R"({"groups":{"Lab":{"name":"Lab"},"lab":{"name":"LAB"}}})",
         [](const persistedData& d) {
             ASSERT_EQ(d.Groups.size(), 1u);
             EXPECT_EQ(d.Groups.at("lab")->Name, "LAB");  // the one already under its key
         }},
        {"null", [](const persistedData& d) { EXPECT_EQ(d.Global.Title, "Postazione Velmio"); }},
    };
    for (auto& c : cases) {
        writeConfig(c.doc);
        auto s = open();
        ASSERT_TRUE(s);
        SCOPED_TRACE(c.doc);
        c.check(s->Snapshot());
    }
}

TEST_F(StoreLoad, SaveFailureIsReportedAndMemoryKeepsTheChange) {
    auto s = open();
    ASSERT_TRUE(s);
    fs::create_directory(configPath() + ".tmp");  // the temporary file cannot be opened
    // The setter changes the memory first and then saves, so an error here means "not on disk" and
    // not "not applied".
    Error e = s->SetConsoleLanguage("fr");
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("config.json.tmp"), std::string::npos) << e.text();
    EXPECT_EQ(s->GetSettings().ConsoleLanguage, "fr");
    fs::remove(configPath() + ".tmp");
    // a temporary file left behind with open permissions does not pass them on
    { std::ofstream(configPath() + ".tmp") << "stale"; }
    // Gives the leftover file wider permissions than the configuration may have. The next save
    // must still end with mode 0600.
    fs::permissions(configPath() + ".tmp", fs::perms(0644));
    // An unknown language is not an error: it falls back to "it", and the save goes through
    // because the directory is gone.
    ASSERT_FALSE(s->SetConsoleLanguage("xx"));
    EXPECT_EQ(s->GetSettings().ConsoleLanguage, "it");
    if (kFilesHaveModes) {
        EXPECT_EQ(modeOf(configPath()), 0600u);
    }
    EXPECT_FALSE(fs::exists(configPath() + ".tmp"));
}

TEST_F(StoreSettings, SetPorts) {
    auto s = open();
    ASSERT_TRUE(s);
    // Each port outside 1 to 65535 is replaced by its own default without an error, so 0 gives
    // 8080 here and 70000 does so below.
    ASSERT_FALSE(s->SetPorts(0, 9000));
    EXPECT_EQ(s->GetSettings().HTTPPort, 8080);
    EXPECT_EQ(s->GetSettings().AdminPort, 9000);
    ASSERT_FALSE(s->SetPorts(70000, 8090));
    EXPECT_EQ(s->GetSettings().HTTPPort, 8080);
    EXPECT_EQ(s->GetSettings().AdminPort, 8090);

    const std::string before = readConfig();
    // The defaults are filled in before the two ports are compared: 0 becomes 8090 and then
    // clashes with the HTTP port. The refusal must leave both memory and file as they were.
    Error e = s->SetPorts(8090, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "la porta HTTP PXE (8090) e la porta Console Admin (8090) devono essere diverse");
    EXPECT_EQ(s->GetSettings().HTTPPort, 8080);
    EXPECT_EQ(readConfig(), before);

    ASSERT_FALSE(s->SetPorts(8181, 8191));
    // Another store on the same directory knows only what is in the file, so this proves that the
    // ports were saved.
    auto reopened = open();
    EXPECT_EQ(reopened->GetSettings().HTTPPort, 8181);
    EXPECT_EQ(reopened->GetSettings().AdminPort, 8191);
}

TEST_F(StoreSettings, UpdateSettings) {
    auto s = open();
    ASSERT_TRUE(s);
    // Set beforehand, because UpdateSettings has to carry the active ISO over instead of taking it
    // from its argument.
    ASSERT_FALSE(s->SetActiveISO("1.2", "velmio.iso"));
    const ServerSettings iso = s->GetSettings();

    ServerSettings in;
    in.BindIP = "10.0.0.9";
    // The list disagrees with BindIP and holds no address that is kept, so the single address is
    // the one that remains.
    in.BindIPs = {"fe80::1", "x"};
    in.AdapterOverrides["192.168.010.5"] = {"srv", "dom", ""};
    in.AdapterOverrides["10.0.0.5"] = {" ", "", "gw"};
    in.AdapterOverrides[" ::ffff:10.0.0.6 "] = {" srv ", "", "gw"};
    in.HTTPPort = 0;
    in.AdminPort = 65536;
    in.EnableTFTP = false;
    in.EnableProxyDHCP = false;
    in.ForceAdminHTTPS = true;
    // Only the lower-case spelling is accepted on update, so this becomes http. Loading is more
    // lenient and leaves the same text alone.
    in.TransferProtocol = "TFTP";
    in.ConsoleLanguage = "";
    // The hash cannot be set through the settings; it is derived from the password given as the
    // first argument.
    in.AdminPasswordHash = "ignored";
    in.ActiveISOVersion = "ignored";
    ASSERT_FALSE(s->UpdateSettings("segreto", in));
    ServerSettings got = s->GetSettings();
    EXPECT_EQ(got.BindIPs, std::vector<std::string>{"10.0.0.9"});
    EXPECT_EQ(got.BindIP, "10.0.0.9");
    ASSERT_EQ(got.AdapterOverrides.size(), 1u);
    EXPECT_EQ(got.AdapterOverrides.at("10.0.0.6"), (AdapterProfileOverride{"srv", "", ""}));
    EXPECT_EQ(got.HTTPPort, 8080);
    EXPECT_EQ(got.AdminPort, 8090);
    EXPECT_FALSE(got.EnableTFTP);
    EXPECT_FALSE(got.EnableProxyDHCP);
    EXPECT_TRUE(got.ForceAdminHTTPS);
    EXPECT_EQ(got.TransferProtocol, "http");
    EXPECT_EQ(got.ConsoleLanguage, "it");
    EXPECT_EQ(got.AdminPasswordHash, "33b1d3f112e9fa964101c1ba9b858ca886ff7052e6c3e8a3ec9f59c38ea36392");
    EXPECT_EQ(got.ActiveISOVersion, "1.2");
    EXPECT_EQ(got.ActiveISOName, "velmio.iso");
    EXPECT_EQ(got.ActiveISOImported, iso.ActiveISOImported);
    EXPECT_EQ(got.ActiveISOImported.size(), 19u);

    in.TransferProtocol = "tftp";
    in.ConsoleLanguage = "de-AT";
    ASSERT_FALSE(s->UpdateSettings("", in));  // empty password keeps the hash
    got = s->GetSettings();
    EXPECT_EQ(got.TransferProtocol, "tftp");
    EXPECT_EQ(got.ConsoleLanguage, "de");
    EXPECT_EQ(got.AdminPasswordHash, HashPassword("segreto"));

    // This word in place of a password removes the stored hash, whereas an empty password keeps
    // it. An empty hash is left out of the file altogether.
    ASSERT_FALSE(s->UpdateSettings("__CLEAR__", in));
    EXPECT_EQ(s->GetSettings().AdminPasswordHash, "");
    EXPECT_EQ(readConfig().find("admin_password_hash"), std::string::npos);
}

TEST_F(StoreSettings, GlobalProfileIsPreparedAndPersisted) {
    auto s = open();
    ASSERT_TRUE(s);
    KioskProfile p = KioskProfile::empty();
    // A title of blanks counts as missing and gets the default, as does the empty boot mode. The
    // volumes are limited to 0 to 100, so -4 becomes 0 and 140 becomes 100.
    p.Title = "  ";
    p.Language = "FR";
    p.KeyboardLayout = "CH";
    p.SinkVolume = -4;
    p.SourceVolume = 140;
    ASSERT_FALSE(s->UpdateGlobalProfile(p));
    KioskProfile g = s->GetGlobalProfile();
    EXPECT_EQ(g.Title, "Postazione Velmio");
    EXPECT_EQ(g.DefaultPXEMode, "live");
    EXPECT_EQ(g.Language, "fr");
    EXPECT_EQ(g.KeyboardLayout, "ch");
    EXPECT_EQ(g.SinkVolume, 0);
    EXPECT_EQ(g.SourceVolume, 100);
    p.Title = " Aula ";
    ASSERT_FALSE(s->UpdateGlobalProfile(p));
    // Blanks only matter for deciding whether the title is empty. A title with text is saved as
    // typed, which a newly opened store confirms.
    EXPECT_EQ(open()->GetGlobalProfile().Title, " Aula ");  // stored untrimmed
}

TEST(HashPassword, FixedPrefixSha256) {
    std::string h = HashPassword("segreto");
    // Pins the exact result. Hashes already saved in configuration files would stop matching if
    // the prefix or the algorithm changed.
    EXPECT_EQ(h, "33b1d3f112e9fa964101c1ba9b858ca886ff7052e6c3e8a3ec9f59c38ea36392");
    EXPECT_EQ(HashPassword("segreto"), h);
    EXPECT_NE(HashPassword("segreto2"), h);
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits even for an empty password.
    EXPECT_EQ(HashPassword("").size(), 64u);
}

TEST_F(StoreEvents, NewestFirstAndBoundedAt150) {
    auto s = open();
    ASSERT_TRUE(s);
    // One event more than the limit of 150: the first is pushed out, so the oldest left is number
    // 2. Odd numbers are "info", which is why event 151 has that level.
    for (int i = 1; i <= 151; ++i) s->AddEvent(i % 2 ? "info" : "warn", "evento " + std::to_string(i));
    auto ev = s->GetEvents();
    ASSERT_EQ(ev.size(), 150u);
    EXPECT_EQ(ev.front().Message, "evento 151");
    EXPECT_EQ(ev.front().Level, "info");
    EXPECT_EQ(ev.back().Message, "evento 2");
    EXPECT_EQ(ev.front().Time.size(), 19u);  // 02/01/2006 15:04:05
    EXPECT_EQ(ev.front().Time[2], '/');
    // events are never written to disk
    EXPECT_EQ(readConfig().find("evento"), std::string::npos);
}

// Four threads each add 15 workstations and 15 events while another keeps reading, so the reader
// sees the store between changes.
TEST_F(StoreEvents, ConcurrentChangesAndReadsStayConsistent) {
    auto s = open();
    ASSERT_TRUE(s);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 15; ++i) {
                ClientRecord r;
                r.MAC = fmt::format("02:00:00:00:{:02x}:{:02x}", w, i);
                r.Name = fmt::format("pc {} {}", w, i);
                EXPECT_FALSE(s->UpsertClientAdmin(r));
                s->AddEvent("info", r.Name);
            }
        });
    }
    // The reader is added last, so indexes 0 to 3 are the writers and back() is the reader.
    threads.emplace_back([&] {
        while (!done) {
            auto list = s->ListClients();
            auto ev = s->GetEvents();
            EXPECT_LE(ev.size(), 150u);
            // The writers pass lower-case addresses, so this also shows that a record is not
            // visible before its address has been normalised.
            for (const auto& c : list) EXPECT_EQ(NormalizeMAC(c.MAC), c.MAC);
        }
    });
    for (int i = 0; i < 4; ++i) threads[size_t(i)].join();
    // Set only after the writers are joined, so that the reader runs alongside all of them. It has
    // to be set before the reader is joined, because its loop ends on nothing else.
    done = true;
    threads.back().join();
    EXPECT_EQ(s->ListClients().size(), 60u);
    // 4 * 15 = 60 events stay below the limit of 150, so none may be missing.
    EXPECT_EQ(s->GetEvents().size(), 60u);
    // A fresh store reads the file, so this shows that no workstation was lost between overlapping
    // saves.
    EXPECT_EQ(open()->ListClients().size(), 60u);
}
