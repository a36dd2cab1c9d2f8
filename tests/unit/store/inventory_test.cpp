/*
 * Checks the store's edits of workstations and groups against a small config.json that is written
 * afresh for each test. The file is in place before the store opens, so every test begins from
 * records as a load leaves them. The tests edit through the store's calls and then look at a
 * snapshot, the listings, the text on disk or a second store opened on the same directory. Two
 * tests delete the file first, so that its presence afterwards tells whether a call saved.
 */
#include "store_fixture.hpp"

#include "store/normalize.hpp"

using namespace velmio;
using storetest::DataDirTest;
namespace fs = std::filesystem;

namespace {

// Two groups and five workstations; the members of Aula 1 spell it in
// three ways.
const char* kInventory = R"({
  "global": {"language": "it", "title": "Globale"},
  "groups": {
    "aula 1": {"id": "aula 1", "name": "Aula 1", "use_custom_config": true, "pxe_mode": "menu"},
    "lab": {"id": "lab", "name": "Lab", "use_custom_config": false, "pxe_mode": "inherit"}
  },
  "clients": {
    "00:11:22:33:44:55": {"mac": "00:11:22:33:44:55", "group": "aula 1", "use_custom_config": true, "pxe_mode": "live"},
    "00:11:22:33:44:01": {"mac": "00:11:22:33:44:01", "group": "AULA 1"},
    "AA:00:00:00:00:01": {"mac": "AA:00:00:00:00:01", "name": "beta", "group": " Aula 1 "},
    "AA:00:00:00:00:02": {"mac": "AA:00:00:00:00:02", "name": "Alpha", "group": "Lab",
                          "has_last_used": true, "last_used_server": "rds", "last_used_domain": "DOM",
                          "last_used_user": "mario", "active_user": "mario", "has_last_locale": true,
                          "last_language": "en", "last_keyboard": "us", "last_ip": "10.0.0.2", "boot_count": 7},
    "AA:00:00:00:00:03": null
  }
})";

}  // namespace

class Inventory : public DataDirTest {
protected:
    void SetUp() override {
        DataDirTest::SetUp();
        writeConfig(kInventory);
        store = open();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // with a null store.
        ASSERT_TRUE(store);
    }
    // The argument must be the canonical MAC of an entry that is not null: at() throws for an
    // unknown key, and the optional is read without a check. The record is returned by value
    // because the snapshot is gone after this line.
    ClientRecord client(const std::string& mac) const { return *store->Snapshot().Clients.at(mac); }
    // The entries come in the order of ListClients, so the expected lists below depend on names
    // and MACs as well as on groups.
    std::vector<std::string> groupsOf() const {
        std::vector<std::string> out;
        for (const auto& c : store->ListClients()) out.push_back(c.MAC + "=" + c.Group);
        return out;
    }
    std::shared_ptr<Store> store;
};

// The name decides before the MAC: Alpha with the address ending in 02 precedes beta with 01. The
// two without a name follow in address order, and the null entry does not appear.
TEST_F(Inventory, ListClientsNamedFirstThenByMAC) {
    std::vector<std::string> order;
    for (const auto& c : store->ListClients()) order.push_back(c.MAC);
    EXPECT_EQ(order, (std::vector<std::string>{"AA:00:00:00:00:02", "AA:00:00:00:00:01", "00:11:22:33:44:01",
                                               "00:11:22:33:44:55"}));
}

// An admin edit replaces the administered fields after cleaning them, but leaves what the
// workstation itself reported. Here the host name " PC_01.lab " loses its outer blanks, turns the
// underscore into a dash and drops the dot, giving "PC-01lab". The volumes 120 and -1 are brought
// to 100 and 0, and the blank title takes the global one.
TEST_F(Inventory, UpsertClientAdminUpdatesUnderTheCanonicalMAC) {
    ClientRecord r;
    r.MAC = "aa-00-00-00-00-02";
    r.Name = "  Alpha 2 ";
    r.Group = " Nuovo ";
    r.Hostname = " PC_01.lab ";
    r.Notes = " nota ";
    r.UseCustomConfig = true;
    r.Custom.Title = " ";
    r.Custom.Language = "EN_us";
    r.Custom.KeyboardLayout = "DE";
    r.Custom.SinkVolume = 120;
    r.Custom.SourceVolume = -1;
    // This flag is an order and not a setting: it empties the last used values and the last
    // locale, and is itself neither kept in the record nor written to the file.
    r.ResetLastUsed = true;
    r.ActiveUser = "ignored";
    // The boot count and active user sent by the caller are dropped, and the stored 7 and "mario"
    // remain.
    r.BootCount = 99;
    ASSERT_FALSE(store->UpsertClientAdmin(r));
    ClientRecord c = client("AA:00:00:00:00:02");
    EXPECT_EQ(c.Name, "Alpha 2");
    EXPECT_EQ(c.Group, "Nuovo");
    EXPECT_EQ(c.Hostname, "PC-01lab");
    EXPECT_EQ(c.Notes, "nota");
    EXPECT_EQ(c.PXEMode, "inherit");
    EXPECT_EQ(c.Custom.Title, "Globale");
    EXPECT_EQ(c.Custom.Language, "en");
    EXPECT_EQ(c.Custom.KeyboardLayout, "de");
    EXPECT_EQ(c.Custom.SinkVolume, 100);
    EXPECT_EQ(c.Custom.SourceVolume, 0);
    EXPECT_FALSE(c.HasLastUsed);
    EXPECT_EQ(c.LastUsedServer + c.LastUsedDomain + c.LastUsedUser + c.LastLanguage + c.LastKeyboard, "");
    EXPECT_FALSE(c.HasLastLocale);
    EXPECT_FALSE(c.ResetLastUsed);
    EXPECT_EQ(c.ActiveUser, "mario");
    EXPECT_EQ(c.LastIP, "10.0.0.2");
    EXPECT_EQ(c.BootCount, 7);
    EXPECT_EQ(readConfig().find("reset_last_used"), std::string::npos);

    // The group that no record has is listed, and the next load makes it.
    auto names = store->ListGroups();
    EXPECT_EQ(names, (std::vector<std::string>{"Aula 1", "Lab", "Nuovo"}));
    // ListGroups also collects names that only workstations use, so it gives three, while the
    // group records are still the two from the file.
    EXPECT_EQ(store->ListGroupRecords().size(), 2u);
    auto reopened = open();
    auto g = reopened->Snapshot().Groups.at("nuovo");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Name, "Nuovo");
}

TEST_F(Inventory, UpsertClientAdminCreatesAndRejects) {
    EXPECT_EQ(store->UpsertClientAdmin(ClientRecord{}).text(), "indirizzo MAC non valido");
    ClientRecord r;
    r.MAC = "AA:00:00:00:00:03";  // a null entry is replaced by a fresh record
    r.PXEMode = "install";
    // An empty profile is filled in on saving, which is why the title and language checked below
    // come from the global settings and not from this record.
    r.Custom = KioskProfile::empty();
    ASSERT_FALSE(store->UpsertClientAdmin(r));
    ClientRecord c = client("AA:00:00:00:00:03");
    EXPECT_EQ(c.MAC, "AA:00:00:00:00:03");
    EXPECT_EQ(c.PXEMode, "install");
    EXPECT_EQ(c.Custom.Title, "Globale");
    EXPECT_EQ(c.Custom.Language, "it");

    EXPECT_EQ(store->DeleteClient("zz").text(), "indirizzo MAC non valido");
    // With the file gone, only a real save can bring it back, even though the next call finds no
    // record to delete.
    fs::remove(configPath());
    ASSERT_FALSE(store->DeleteClient("ab:cd:ef:00:00:09"));  // no record: still saves
    EXPECT_TRUE(fs::exists(configPath()));
    ASSERT_FALSE(store->DeleteClient("aa-00-00-00-00-03"));
    EXPECT_EQ(store->Snapshot().Clients.count("AA:00:00:00:00:03"), 0u);
}

// A group's key is its trimmed name in lower case, so a new name means a new key: the record moves
// from "aula 1" to "aula uno". Members are matched by key, not by spelling, so all three spellings
// are found and rewritten as "Aula Uno".
TEST_F(Inventory, RenameGroupMovesRecordAndMembers) {
    GroupRecord g;
    g.Name = " Aula Uno ";
    g.Description = " sala ";
    g.Profile.Language = "FR";
    auto r = store->UpsertGroup("Aula 1", g);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->ID, "aula uno");
    EXPECT_EQ(r->Name, "Aula Uno");
    EXPECT_EQ(r->Description, "sala");
    EXPECT_EQ(r->PXEMode, "inherit");
    EXPECT_EQ(r->Profile.Language, "fr");
    EXPECT_EQ(r->Profile.Title, "Globale");
    auto d = store->Snapshot();
    EXPECT_EQ(d.Groups.count("aula 1"), 0u);
    EXPECT_EQ(*d.Groups.at("aula uno"), *r);
    EXPECT_EQ(groupsOf(), (std::vector<std::string>{"AA:00:00:00:00:02=Lab", "AA:00:00:00:00:01=Aula Uno",
                                                    "00:11:22:33:44:01=Aula Uno", "00:11:22:33:44:55=Aula Uno"}));

    // The refused rename must leave no trace, so both the file text and the snapshot taken after
    // the first rename are compared. The key "lab" already belongs to another group.
    const std::string before = readConfig();
    g.Name = "lab";
    auto clash = store->UpsertGroup("aula uno", g);
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error().text(), "esiste già un gruppo chiamato \"lab\"");
    EXPECT_EQ(readConfig(), before);
    EXPECT_EQ(store->Snapshot(), d);
}

TEST_F(Inventory, SameKeyIsNotARenameAndNewGroupReplaces) {
    GroupRecord g;
    // "LAB" gives the same key "lab", so the group does not clash with itself. Only the spelling
    // changes, and the member follows it.
    g.Name = "LAB";
    g.UseCustomConfig = true;
    auto r = store->UpsertGroup("lab", g);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ID, "lab");
    EXPECT_EQ(client("AA:00:00:00:00:02").Group, "LAB");
    EXPECT_EQ(store->Snapshot().Groups.size(), 2u);

    GroupRecord fresh;
    fresh.Name = "aula 1";
    fresh.PXEMode = "nomodeset";
    // An empty old name means a new group, and an existing record under that key is replaced
    // whole: the custom configuration flag that was true in the file is now false. The members
    // stay and take the new spelling.
    auto n = store->UpsertGroup("", fresh);
    ASSERT_TRUE(n.ok());
    auto stored = *store->Snapshot().Groups.at("aula 1");
    EXPECT_EQ(stored.Name, "aula 1");
    EXPECT_EQ(stored.PXEMode, "nomodeset");
    EXPECT_FALSE(stored.UseCustomConfig);
    EXPECT_EQ(client("00:11:22:33:44:01").Group, "aula 1");

    EXPECT_EQ(store->UpsertGroup("", GroupRecord{}).error().text(), "il nome del gruppo è obbligatorio");
}

TEST_F(Inventory, DeleteGroupDetachesMembers) {
    auto n = store->DeleteGroup(" AULA 1 ");
    ASSERT_TRUE(n.ok());
    // The result counts detached workstations: the three members of Aula 1 in their three
    // spellings.
    EXPECT_EQ(*n, 3);
    auto d = store->Snapshot();
    EXPECT_EQ(d.Groups.count("aula 1"), 0u);
    ClientRecord c = *d.Clients.at("00:11:22:33:44:55");
    EXPECT_EQ(c.Group, "");
    EXPECT_TRUE(c.UseCustomConfig);  // detached members keep their own settings
    EXPECT_EQ(c.PXEMode, "live");

    ClientRecord r;
    r.MAC = "02:00:00:00:00:01";
    // Only this workstation names the group and no group record exists, yet deleting it still
    // detaches the member and counts 1.
    r.Group = "Solo";
    ASSERT_FALSE(store->UpsertClientAdmin(r));
    auto m = store->DeleteGroup("solo");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, 1);
    EXPECT_EQ(store->DeleteGroup("  ").error().text(), "identificativo gruppo non valido");
}

TEST_F(Inventory, ClientsInGroupAndReset) {
    EXPECT_EQ(store->ClientsInGroup(" aula 1").size(), 3u);
    EXPECT_TRUE(store->ClientsInGroup(" ").empty());
    EXPECT_EQ(store->ResetGroupToGlobal("").error().text(), "nome gruppo non valido");

    fs::remove(configPath());
    auto none = store->ResetGroupToGlobal("vuoto");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
    EXPECT_FALSE(fs::exists(configPath()));  // nothing to reset: no save

    // Unlike DeleteGroup, this also switches off each member's own configuration and puts its boot
    // mode back to "inherit".
    auto n = store->ResetGroupToGlobal("Aula 1");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3);
    ClientRecord c = client("00:11:22:33:44:55");
    EXPECT_EQ(c.Group, "");
    EXPECT_FALSE(c.UseCustomConfig);
    EXPECT_EQ(c.PXEMode, "inherit");
    EXPECT_TRUE(store->Snapshot().Groups.count("aula 1"));  // the group record stays
    EXPECT_TRUE(fs::exists(configPath()));
}

TEST_F(Inventory, ListGroupRecordsSortedByName) {
    GroupRecord g;
    g.Name = "aardvark";
    ASSERT_TRUE(store->UpsertGroup("", g).ok());
    std::vector<std::string> names;
    for (const auto& r : store->ListGroupRecords()) names.push_back(r.Name);
    // Letter case is ignored in the order. By plain byte values the capitals would come first and
    // "aardvark" would be last.
    EXPECT_EQ(names, (std::vector<std::string>{"aardvark", "Aula 1", "Lab"}));
}
