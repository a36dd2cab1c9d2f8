// Saves encode only the workstation records that changed since the last
// save: after every kind of change, config.json must still be exactly the
// full encoding of the document in memory.
#include "store/records_json.hpp"
#include "store_fixture.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace velmio;

class StoreSaveText : public storetest::DataDirTest {
protected:
    // Compares the file with a full encoding made afresh from a snapshot, plus the newline that
    // ends the file. The file and the memory are read one after the other, so no other thread may
    // change the store meanwhile.
    void expectFileMatchesMemory(const Store& st, const std::string& step) {
        EXPECT_EQ(readConfig(), toJSONText(st.Snapshot(), true) + "\n") << "after: " << step;
    }
};

// Fields not set here keep the defaults of ClientRecord; an empty group leaves the workstation
// without one.
ClientRecord named(const std::string& mac, const std::string& name, const std::string& group = "") {
    ClientRecord r;
    r.MAC = mac;
    r.Name = name;
    r.Group = group;
    return r;
}

// The steps run in order on one store and build on each other, so moving one can break those after
// it. The file is checked after each step, and the message then names the first change that was
// not written in full.
TEST_F(StoreSaveText, EveryKindOfChangeIsWritten) {
    auto st = open();
    ASSERT_TRUE(st);
    struct Step {
        const char* name;
        std::function<void(Store&)> run;
    };
    const std::vector<Step> steps = {
        {"add workstations",
         [](Store& s) {
             // The first two workstations name the same group in different case. Later steps reach
             // that group through its lower-case key.
             ASSERT_FALSE(s.UpsertClientAdmin(named("aa:bb:cc:00:00:01", "Uno", "Aula 1")));
             ASSERT_FALSE(s.UpsertClientAdmin(named("aa:bb:cc:00:00:02", "Due", "aula 1")));
             ASSERT_FALSE(s.UpsertClientAdmin(named("aa:bb:cc:00:00:03", "Tre")));
         }},
        {"edit one", [](Store& s) { ASSERT_FALSE(s.UpsertClientAdmin(named("AA-BB-CC-00-00-02", "Due bis", "aula 1"))); }},
        {"pxe boot", [](Store& s) { s.TouchPXEBoot("aa:bb:cc:00:00:03", "EFI x64", "10.0.0.3"); }},
        {"pxe boots batch",
         [](Store& s) {
             // The first address is known and the second is new, so a single save has to replace
             // one record and add another.
             s.TouchPXEBoots({{"aa:bb:cc:00:00:01", "Legacy BIOS", "10.0.0.1"}, {"aa:bb:cc:00:00:09", "EFI x64", "10.0.0.9"}});
         }},
        {"config request", [](Store& s) { s.ResolveEffectiveConfigForNetwork("aa:bb:cc:00:00:04", "10.0.0.4", "", "2.1", "pc4", true); }},
        {"last login", [](Store& s) { ASSERT_FALSE(s.SaveClientLastLogin("aa:bb:cc:00:00:01", "rds", "dom", "mario", false)); }},
        {"locale", [](Store& s) { (void)s.SaveClientLocale("aa:bb:cc:00:00:01", "en", "us", false); }},
        {"locale of a new workstation refused", [](Store& s) {
             KioskProfile g = s.GetGlobalProfile();
             g.AllowUserLangChange = false;
             // The workstation of the next call has no profile of its own, so the permission has
             // to be taken away globally for the call to be refused.
             ASSERT_FALSE(s.UpdateGlobalProfile(g));
             (void)s.SaveClientLocale("aa:bb:cc:00:00:05", "en", "us", false);
             // Forces a save straight after the refusal. Whatever the refused call left in memory
             // for the new address must then agree with the file.
             s.TouchPXEBoot("aa:bb:cc:00:00:03", "EFI x64", "10.0.0.3");
         }},
        {"active user", [](Store& s) { s.SetClientActiveUser("aa:bb:cc:00:00:01", "mario"); }},
        {"rename group",
         [](Store& s) {
             GroupRecord g;
             g.Name = "Aula Magna";
             // After the rename the group answers to "aula magna", the key that the next step
             // uses.
             ASSERT_TRUE(s.UpsertGroup("aula 1", g).ok());
         }},
        {"reset group", [](Store& s) { ASSERT_TRUE(s.ResetGroupToGlobal("aula magna").ok()); }},
        {"delete group",
         [](Store& s) {
             // Puts a workstation into the group first, so that the deletion deals with a group
             // that has a member.
             ASSERT_FALSE(s.UpsertClientAdmin(named("aa:bb:cc:00:00:03", "Tre", "Lab")));
             GroupRecord g;
             g.Name = "Lab";
             ASSERT_TRUE(s.UpsertGroup("", g).ok());
             ASSERT_TRUE(s.DeleteGroup("lab").ok());
         }},
        {"delete workstation", [](Store& s) { ASSERT_FALSE(s.DeleteClient("aa:bb:cc:00:00:02")); }},
        {"restore backup",
         [](Store& s) {
             ConfigBackup b = s.ExportBackup();
             // The backup uses the canonical upper-case keys, so the entry has to be erased by
             // that spelling. Dropping one record and adding another shows that the import leaves
             // no stale text behind.
             b.Clients.erase("AA:BB:CC:00:00:01");
             ClientRecord extra = named("AA:BB:CC:00:00:07", "Sette");
             b.Clients.emplace("AA:BB:CC:00:00:07", extra);
             ASSERT_TRUE(s.ImportBackup(b).ok());
         }},
        {"after restore", [](Store& s) { s.TouchPXEBoot("aa:bb:cc:00:00:07", "EFI x64", "10.0.0.7"); }},
    };
    for (const auto& step : steps) {
        step.run(*st);
        expectFileMatchesMemory(*st, step.name);
    }
    // A reopened store starts from the file and keeps it exact too.
    st.reset();
    auto again = open();
    ASSERT_TRUE(again);
    // Only this one record changes, so the text of the others must come out right from what was
    // loaded.
    again->TouchPXEBoot("aa:bb:cc:00:00:09", "EFI x64", "10.0.0.9");
    expectFileMatchesMemory(*again, "reopen");
}

// Each of 8 threads makes 40 contacts over 10 addresses (i % 10), so each address is updated four
// times and 80 records remain.
TEST_F(StoreSaveText, ConcurrentContactsAreInTheFileWhenTheCallReturns) {
    auto st = open();
    ASSERT_TRUE(st);
    std::vector<std::thread> threads;
    // Counted across threads and compared once, after they have all been joined.
    std::atomic<int> missing{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                std::string mac = fmt::format("02:00:00:00:{:02x}:{:02x}", t, i % 10);
                // Each contact is a new version of the record: its version
                // text must be on disk before the call returns.
                const std::string version = fmt::format("v{}-{}", t, i);
                st->ResolveEffectiveConfigForNetwork(mac, "10.0.0.1", "", version, "", i % 2 == 0);
                // The quotes matter: without them v1-1 would also be found inside v1-10. No other
                // thread uses this address, so the version stays in the file until this thread's
                // next contact.
                if (readConfig().find('"' + version + '"') == std::string::npos) ++missing;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(missing, 0);
    // The threads have been joined, so nothing can change between reading the file and taking the
    // snapshot.
    expectFileMatchesMemory(*st, "concurrent contacts");
    EXPECT_EQ(st->ListClients().size(), 80u);
}

}  // namespace
