// Export and restore of the whole configuration.
#include "resolve_fixture.hpp"

#include "store/backup_text.hpp"

namespace velmio::testing {
namespace {

class BackupTest : public TempStoreTest {};

// A configuration that uses every part of the document.
ConfigBackup richBackup() {
    // The values chosen here are ones that import leaves alone, so the round trip can compare
    // whole snapshots for equality.
    ConfigBackup b;
    b.Settings.BindIP = "10.0.0.1";
    b.Settings.BindIPs = {"10.0.0.1"};
    b.Settings.AdapterOverrides["10.0.0.1"] = {"srv", "DOM", "gw"};
    b.Settings.HTTPPort = 8181;
    b.Settings.AdminPort = 8191;
    b.Settings.EnableTFTP = false;
    b.Settings.TransferProtocol = "tftp";
    b.Settings.ConsoleLanguage = "de";
    b.Global.Title = "Scuola";
    b.Global.EnableVNC = true;
    b.Global.VNCPassword = "pw";
    // The copy is made after the global fields are set, so the group's profile differs from the
    // global one only in its language.
    KioskProfile gp = b.Global;
    gp.Language = "fr";
    // The key and ID are the lower-case form of the name, as import would write them. Another key
    // would be changed on import and break the equality test.
    b.Groups["aula 1"] = customGroup("Aula 1", gp);
    b.Groups["aula 1"]->ID = "aula 1";
    b.Groups["aula 1"]->Description = "primo piano";
    ClientRecord c = plainClient("AA:BB:CC:DD:EE:01", b.Global);
    c.Name = "PC 1";
    // This names the group above in its display form, so import finds it and adds no implicit
    // group.
    c.Group = "Aula 1";
    c.Hostname = "pc-1";
    c.HasLastUsed = true;
    c.LastUsedServer = "srv2";
    c.LastUsedUser = "mario";
    c.HasLastLocale = true;
    c.LastLanguage = "en";
    c.LastKeyboard = "us";
    c.LastSeen = "2026-12-01T08:00:00Z";
    c.BootCount = 12;
    b.Clients[c.MAC] = c;
    b.Clients["AA:BB:CC:DD:EE:02"] = plainClient("AA:BB:CC:DD:EE:02", b.Global);
    return b;
}

TEST_F(BackupTest, RoundTripKeepsThisServersPasswordAndImage) {
    load(richBackup());
    // Store calls return an error value that tests false when there is none, hence ASSERT_FALSE
    // for success.
    ASSERT_FALSE(store->UpdateSettings("segreta", store->GetSettings()));
    ASSERT_FALSE(store->SetActiveISO("1.0", "a.iso"));

    auto target = newSiblingStore();
    ASSERT_TRUE(target);
    // The second store gets its own password and image, so the test can tell kept values from
    // imported ones.
    ASSERT_FALSE(target->UpdateSettings("altra", target->GetSettings()));
    ASSERT_FALSE(target->SetActiveISO("2.0", "b.iso"));
    ServerSettings targetSettings = target->GetSettings();

    ConfigBackup exported = store->ExportBackup();
    EXPECT_EQ(exported.CreatedAt, kFixedNowText);
    auto text = encodeBackupFile(exported);
    ASSERT_TRUE(text.ok());
    // The hash must not leave the server, even though a password was set before the export.
    EXPECT_EQ(text->find("admin_password_hash"), std::string::npos);
    EXPECT_NE(text->back(), '\n');
    // Keys of the file in record order.
    size_t pos = 0;
    for (const char* k : {"\"format\": \"velmio-config-backup\"", "\"version\": 1", "\"created_at\"",
                          "\"settings\"", "\"global\"", "\"groups\"", "\"clients\""}) {
        // Each search starts where the last key was found, so a key out of order is reported as
        // missing.
        size_t at = text->find(k, pos);
        ASSERT_NE(at, std::string::npos) << k;
        pos = at;
    }

    ConfigBackup decoded;
    ASSERT_FALSE(decodeBackupFile(*text, decoded));
    auto n = target->ImportBackup(decoded);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, 2);

    // The expected state is the source's configuration with four fields of the target put back:
    // the password hash and the three that describe the active image.
    persistedData want = store->Snapshot();
    want.Settings.AdminPasswordHash = targetSettings.AdminPasswordHash;
    want.Settings.ActiveISOVersion = targetSettings.ActiveISOVersion;
    want.Settings.ActiveISOName = targetSettings.ActiveISOName;
    want.Settings.ActiveISOImported = targetSettings.ActiveISOImported;
    EXPECT_EQ(target->Snapshot(), want);
    EXPECT_EQ(target->GetSettings().ActiveISOVersion, "2.0");
    EXPECT_EQ(target->GetSettings().AdminPasswordHash, HashPassword("altra"));
}

TEST_F(BackupTest, ExportWithoutGroupsOmitsTheKey) {
    ConfigBackup b;
    load(b);
    auto text = encodeBackupFile(store->ExportBackup());
    ASSERT_TRUE(text.ok());
    // An empty group map is left out of the file, while an empty client map is still written as
    // {}.
    EXPECT_EQ(text->find("\"groups\""), std::string::npos);
    EXPECT_NE(text->find("\"clients\": {}"), std::string::npos);
}

TEST_F(BackupTest, ImportRefusesAnUnknownFormatAndChangesNothing) {
    load(richBackup());
    auto before = store->Snapshot();
    std::string file = configText();
    for (const char* text : {R"({"version":1,"clients":{}})", R"({"format":"velmio-config-backup2"})"}) {
        SCOPED_TRACE(text);
        ConfigBackup b;
        // Decoding accepts a missing or unknown format; it is ImportBackup that refuses it, before
        // touching memory or disk.
        ASSERT_FALSE(decodeBackupFile(text, b));
        auto r = store->ImportBackup(b);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "formato file di backup non riconosciuto");
        EXPECT_EQ(store->Snapshot(), before);
        EXPECT_EQ(configText(), file);
    }
    ConfigBackup b;
    // Here true means an error: a format of the wrong type and cut-off JSON both fail at decoding,
    // before any import.
    EXPECT_TRUE(decodeBackupFile("{\"format\": 5}", b));
    EXPECT_TRUE(decodeBackupFile("{\"format\":", b));
}

TEST_F(BackupTest, ImportRepairsWhatTheFileCarries) {
    // Nearly every entry needs a repair or has to be dropped. Version 7 does not stop the import,
    // as only the format is decisive here.
    const char* text = R"({
      "format": "velmio-config-backup", "version": 7,
      "settings": {"http_port": 0, "admin_port": 70000, "transfer_protocol": "TFTP",
                   "console_language": "EN", "admin_password_hash": "ffff",
                   "active_iso_version": "9.9", "bind_ip": "x", "bind_ips": ["x"]},
      "global": {"title": "  ", "language": "", "keyboard_layout": "uk", "sink_volume": 150,
                 "source_volume": -3},
      "groups": {
        "WRONG KEY": {"name": " Aula 2 ", "description": " d ", "profile": {"language": "DE"}},
        "empty": {"name": "  "},
        "nullgroup": null
      },
      "clients": {
        "aa-bb-cc-dd-ee-ff": {"mac": "", "name": " PC ", "group": " Lab ", "hostname": "pc 01.x",
                              "custom": {"language": "", "sink_volume": 101}, "boot_count": 4,
                              "has_last_used": true, "last_used_server": "s"},
        "bogus": {"mac": "zz"},
        "11-22-33-44-55-66": {"mac": "11:22:33:44:55:77", "group": "aula 2", "pxe_mode": "menu"},
        "nullclient": null
      }
    })";
    ConfigBackup b;
    ASSERT_FALSE(decodeBackupFile(text, b));
    auto n = store->ImportBackup(b);
    ASSERT_TRUE(n.ok()) << n.error().text();
    // The count is of clients stored: of the four entries, the one with the invalid address "zz"
    // and the null one are skipped.
    EXPECT_EQ(*n, 2);

    persistedData d = store->Snapshot();
    // Ports out of range fall back to their defaults, 0 to 8080 and 70000 to 8090. "TFTP" in
    // capitals falls back to "http", whereas the language "EN" is just lower-cased.
    EXPECT_EQ(d.Settings.HTTPPort, 8080);
    EXPECT_EQ(d.Settings.AdminPort, 8090);
    EXPECT_EQ(d.Settings.TransferProtocol, "http");
    EXPECT_EQ(d.Settings.ConsoleLanguage, "en");
    EXPECT_EQ(d.Settings.AdminPasswordHash, "") << "the file's hash never replaces ours";
    // The file's "9.9" is ignored as well; this store had no active image and still has none.
    EXPECT_EQ(d.Settings.ActiveISOVersion, "");
    EXPECT_EQ(d.Settings.BindIP, "x") << "bind values are taken as they are";

    EXPECT_EQ(d.Global.Title, "Postazione Velmio");
    EXPECT_EQ(d.Global.DefaultPXEMode, "live");
    // The empty language and the layout "uk" both end as "it", and volumes are clamped to 0..100,
    // so 150 becomes 100 and -3 becomes 0.
    EXPECT_EQ(d.Global.Language, "it");
    EXPECT_EQ(d.Global.KeyboardLayout, "it");
    EXPECT_EQ(d.Global.SinkVolume, 100);
    EXPECT_EQ(d.Global.SourceVolume, 0);

    // Of the three groups in the file, the blank-named and null ones are dropped. The second group
    // here is the one created for the client in "Lab".
    ASSERT_EQ(d.Groups.size(), 2u);
    ASSERT_TRUE(d.Groups.count("aula 2") && d.Groups["aula 2"]);
    // The group is filed under its trimmed, lower-cased name instead of "WRONG KEY", and fields
    // the file leaves out get defaults such as "inherit".
    const GroupRecord& g = *d.Groups["aula 2"];
    EXPECT_EQ(g.ID, "aula 2");
    EXPECT_EQ(g.Name, "Aula 2");
    EXPECT_EQ(g.Description, "d");
    EXPECT_EQ(g.PXEMode, "inherit");
    EXPECT_EQ(g.Profile.Language, "de");
    EXPECT_EQ(g.Profile.KeyboardLayout, "it");
    // The implicit group of the workstation in "Lab", with the new global.
    ASSERT_TRUE(d.Groups.count("lab") && d.Groups["lab"]);
    // The profile equals the repaired global one, so the global values must be corrected before
    // implicit groups are made from them.
    EXPECT_EQ(*d.Groups["lab"], (GroupRecord{"lab", "Lab", "", false, "inherit", d.Global}));

    ASSERT_EQ(d.Clients.size(), 2u);
    ASSERT_TRUE(d.Clients.count("AA:BB:CC:DD:EE:FF"));
    // With an empty mac field the address comes from the key, "aa-bb-cc-dd-ee-ff", rewritten in
    // capitals with colons.
    const ClientRecord& c = *d.Clients["AA:BB:CC:DD:EE:FF"];
    EXPECT_EQ(c.MAC, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(c.Name, "PC");
    EXPECT_EQ(c.Group, "Lab");
    // In "pc 01.x" the space becomes a hyphen and the dot is removed.
    EXPECT_EQ(c.Hostname, "pc-01x");
    EXPECT_EQ(c.PXEMode, "inherit");
    EXPECT_EQ(c.Custom.Language, "it");
    EXPECT_EQ(c.Custom.SinkVolume, 100);
    EXPECT_EQ(c.BootCount, 4);
    EXPECT_TRUE(c.HasLastUsed);
    // The mac field wins over the key.
    ASSERT_TRUE(d.Clients.count("11:22:33:44:55:77"));
    EXPECT_EQ(d.Clients["11:22:33:44:55:77"]->PXEMode, "menu");

    // What was imported is what the document on disk holds.
    EXPECT_NE(configText().find("\"11:22:33:44:55:77\""), std::string::npos);
}

TEST_F(BackupTest, FailedSaveReportsTheErrorAndKeepsTheImport) {
    load(ConfigBackup{});
    // A directory in place of the temporary file makes the save fail.
    std::filesystem::create_directory(dir + "/config.json.tmp");
    ConfigBackup b = richBackup();
    auto r = store->ImportBackup(b);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().text().empty());
    // The store began empty, so these two clients come from the import: memory keeps the new
    // configuration even though the save failed, and the caller learns of it only from the
    // returned error.
    EXPECT_EQ(store->Snapshot().Clients.size(), 2u);
}

}  // namespace
}  // namespace velmio::testing
