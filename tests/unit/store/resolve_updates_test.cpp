// Boot parameters, the per-workstation reports and the remote-assistance
// data.
#include "resolve_fixture.hpp"

#include "../file_attrs.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velmio::testing {
namespace {

using namespace std::chrono_literals;

// The canonical spelling, upper case with colons. The store files a record under this key even
// when a caller passes lower case or dashes, so client(kMAC) finds what such calls changed.
constexpr const char* kMAC = "AA:BB:CC:DD:EE:01";

class ResolveUpdatesTest : public TempStoreTest {};

// Covers the order in which the boot values are looked up. The mode comes from the workstation,
// then its group, then the global profile. The language and keyboard come from the user's last
// choice when the profile in force allows it, otherwise from that profile.
TEST_F(ResolveUpdatesTest, PXEBootParams) {
    struct Case {
        const char* name;
        std::function<void(ConfigBackup&)> setup;
        std::string mac;
        PXEBootParams want;
    };
    // Returns a reference into the backup's map, so a case edits the stored record in place. The
    // custom profile is copied from b.Global at the time of the call, so a later edit of b.Global
    // would not reach it.
    auto withClient = [](ConfigBackup& b) -> ClientRecord& {
        b.Clients[kMAC] = plainClient(kMAC, b.Global);
        return *b.Clients[kMAC];
    };
    const std::vector<Case> cases = {
        {"empty MAC gives the global values",
         [](ConfigBackup& b) {
             // All three values differ from the defaults (live, it, it), so a lookup that skipped
             // the global profile would show up.
             b.Global.DefaultPXEMode = "nomodeset";
             b.Global.Language = "fr";
             b.Global.KeyboardLayout = "be";
         },
         "", {"nomodeset", "fr", "be"}},
        {"inherit in a menu group gives menu",
         [&](ConfigBackup& b) {
             GroupRecord g = customGroup("Lab", b.Global);
             // Groups are found by their lower-case key, while Name keeps the spelling given.
             // customGroup uses the name for both, so the ID has to be set again here.
             g.ID = "lab";
             // The flag decides only whether the group's profile applies. The group's boot mode
             // counts without it, so "menu" is still expected.
             g.UseCustomConfig = false;
             g.PXEMode = "menu";
             b.Groups["lab"] = g;
             withClient(b).Group = "lab";
         },
         kMAC, {"menu", "it", "it"}},
        {"workstation mode wins over the group's",
         [&](ConfigBackup& b) {
             GroupRecord g = customGroup("lab", b.Global);
             g.PXEMode = "menu";
             b.Groups["lab"] = g;
             ClientRecord& c = withClient(b);
             c.Group = "lab";
             // An explicit mode ends the lookup at the workstation; only "inherit" passes the
             // question on to the group.
             c.PXEMode = "install";
         },
         kMAC, {"install", "it", "it"}},
        {"group and workstation profiles give the language; user choice where allowed",
         [&](ConfigBackup& b) {
             KioskProfile gp = b.Global;
             gp.Language = "de";
             gp.KeyboardLayout = "de";
             b.Groups["lab"] = customGroup("lab", gp);
             ClientRecord& c = withClient(b);
             c.Group = "lab";
             // Three layers disagree here: the group says de, the workstation es and the last
             // choice pt. The workstation's own profile is in force, and its copy of the default
             // global profile allows language changes, so pt wins.
             c.UseCustomConfig = true;
             c.Custom.Language = "es";
             c.Custom.KeyboardLayout = "es";
             c.HasLastLocale = true;
             c.LastLanguage = "pt";
             c.LastKeyboard = "pt";
         },
         kMAC, {"live", "pt", "pt"}},
        {"group language when the workstation uses no custom profile",
         [&](ConfigBackup& b) {
             KioskProfile gp = b.Global;
             gp.Language = "de";
             gp.KeyboardLayout = "ch";
             // Without a custom profile on the workstation, the group's permission is the one that
             // counts. The stored choice pt is therefore passed over and the group's de and ch
             // come out; they differ so that swapped fields would be noticed.
             gp.AllowUserLangChange = false;
             b.Groups["lab"] = customGroup("lab", gp);
             ClientRecord& c = withClient(b);
             c.Group = "lab";
             c.HasLastLocale = true;
             c.LastLanguage = "pt";
             c.LastKeyboard = "pt";
         },
         kMAC, {"live", "de", "ch"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ConfigBackup b;
        tc.setup(b);
        // The import replaces the whole configuration, so no group or workstation of the previous
        // case is left for this one.
        load(b);
        PXEBootParams p = store->ResolvePXEBootParamsForMAC(tc.mac);
        EXPECT_EQ(p.mode, tc.want.mode);
        EXPECT_EQ(p.language, tc.want.language);
        EXPECT_EQ(p.keyboard, tc.want.keyboard);
    }
}

// A boot report creates the record if the address is new, counts each boot and keeps the last
// useful IP address. The call returns nothing, so the test reads its effects from the snapshot and
// the file.
TEST_F(ResolveUpdatesTest, TouchPXEBootRecordsTheBoot) {
    load(ConfigBackup{});
    store->TouchPXEBoot("aa:bb:cc:dd:ee:01", "UEFI 64-bit", "10.0.0.9");
    ClientRecord c = client(kMAC);
    // A record created by a boot gets "inherit", so the new workstation follows its group or the
    // global mode.
    EXPECT_EQ(c.PXEMode, "inherit");
    EXPECT_EQ(c.LastIP, "10.0.0.9");
    EXPECT_EQ(c.BootCount, 1);

    // Moves the pinned clock on by 60 seconds, so LastSeen must go from 10:00:00 to 10:01:00 and
    // shows that the later boots stamped it. TearDown resets the clock for the next test.
    setStoreClock([] { return fixedNow() + std::chrono::seconds(60); });
    // The unspecified and the broadcast address do not identify a host. Both boots are counted and
    // their architecture is kept, but LastIP stays at 10.0.0.9.
    store->TouchPXEBoot(kMAC, "Legacy BIOS", "0.0.0.0");
    store->TouchPXEBoot(kMAC, "Legacy BIOS", "255.255.255.255");
    c = client(kMAC);
    EXPECT_EQ(c.LastArch, "Legacy BIOS");
    EXPECT_EQ(c.LastIP, "10.0.0.9");
    EXPECT_EQ(c.LastSeen, "2026-12-20T10:01:00Z");
    EXPECT_EQ(c.BootCount, 3);
    EXPECT_NE(configText().find("\"boot_count\": 3"), std::string::npos);

    auto before = store->Snapshot();
    // The broadcast MAC cannot belong to one workstation. Comparing whole snapshots shows that no
    // record is added and nothing else moves either.
    store->TouchPXEBoot("ff:ff:ff:ff:ff:ff", "UEFI 64-bit", "10.0.0.1");
    EXPECT_EQ(store->Snapshot(), before);
}

TEST_F(ResolveUpdatesTest, TouchPXEBootsRecordsABatchAsOneBootEach) {
    load(ConfigBackup{});
    store->TouchPXEBoots({{"aa-bb-cc-dd-ee-01", "UEFI 64-bit", "10.0.0.9"},
                          {"not a mac", "UEFI 64-bit", "10.0.0.8"},
                          {kMAC, "Legacy BIOS", "0.0.0.0"},
                          {"aa:bb:cc:dd:ee:02", "UEFI 64-bit", ""}});
    ClientRecord c = client(kMAC);
    EXPECT_EQ(c.BootCount, 2);
    EXPECT_EQ(c.LastArch, "Legacy BIOS");
    EXPECT_EQ(c.LastIP, "10.0.0.9");
    EXPECT_EQ(client("AA:BB:CC:DD:EE:02").BootCount, 1);
    // Written in the same save.
    EXPECT_NE(configText().find("\"boot_count\": 2"), std::string::npos);
    EXPECT_NE(configText().find("AA:BB:CC:DD:EE:02"), std::string::npos);

    auto before = store->Snapshot();
    // A batch made up only of unusable addresses must leave the document as it was.
    store->TouchPXEBoots({{"ff:ff:ff:ff:ff:ff", "UEFI 64-bit", "10.0.0.1"}, {"", "", ""}});
    EXPECT_EQ(store->Snapshot(), before);
}

TEST_F(ResolveUpdatesTest, SaveClientLastLogin) {
    load(ConfigBackup{});
    // A malformed address is refused with an error, unlike the boot reports, which skip it
    // silently.
    EXPECT_EQ(store->SaveClientLastLogin("nope", "s", "d", "u", false).text(), "indirizzo MAC non valido");

    // The store was loaded empty, so this call also creates the record. Blanks around each value
    // are trimmed before it is stored.
    ASSERT_FALSE(store->SaveClientLastLogin(kMAC, " srv ", " DOM ", " mario ", false));
    ClientRecord c = client(kMAC);
    EXPECT_TRUE(c.HasLastUsed);
    EXPECT_EQ(c.LastUsedServer, "srv");
    EXPECT_EQ(c.LastUsedDomain, "DOM");
    EXPECT_EQ(c.LastUsedUser, "mario");
    EXPECT_EQ(c.LastSeen, kFixedNowText);

    // A report without a server changes nothing of the last-used data.
    ASSERT_FALSE(store->SaveClientLastLogin(kMAC, "  ", "X", "Y", false));
    EXPECT_EQ(client(kMAC).LastUsedUser, "mario");

    // The last argument asks for the data to be forgotten. It takes precedence over the values
    // passed with it, which are not stored.
    ASSERT_FALSE(store->SaveClientLastLogin(kMAC, "srv", "DOM", "mario", true));
    c = client(kMAC);
    EXPECT_FALSE(c.HasLastUsed);
    // The joined text is empty only if each of the three fields is empty.
    EXPECT_EQ(c.LastUsedServer + c.LastUsedDomain + c.LastUsedUser, "");
}

TEST_F(ResolveUpdatesTest, SaveClientLocaleRespectsThePermission) {
    ConfigBackup b;
    b.Global.AllowUserLangChange = false;
    // The permission is switched off before this copy is taken, so the workstation's own profile
    // forbids the change as well.
    b.Clients[kMAC] = plainClient(kMAC, b.Global);
    b.Clients[kMAC]->HasLastLocale = true;
    b.Clients[kMAC]->LastLanguage = "fr";
    b.Clients[kMAC]->LastKeyboard = "fr";
    // A group that allows changes does not help when the workstation's own
    // profile forbids them.
    KioskProfile gp = b.Global;
    gp.AllowUserLangChange = true;
    b.Groups["lab"] = customGroup("lab", gp);
    b.Clients[kMAC]->Group = "lab";
    b.Clients[kMAC]->UseCustomConfig = true;
    load(b);
    std::string saved = configText();

    // The profile in force is the workstation's own, so the call is refused although the group
    // would allow it. The earlier choice fr has to survive.
    EXPECT_EQ(store->SaveClientLocale(kMAC, "en", "us", false).text(),
              "modifica lingua/tastiera bloccata dal server per questa postazione");
    EXPECT_EQ(client(kMAC).LastLanguage, "fr");
    EXPECT_EQ(configText(), saved) << "a refused change is not saved";

    // Forgetting the choice is accepted even though changes are blocked, because it only returns
    // the workstation to the values of its profile.
    ASSERT_FALSE(store->SaveClientLocale(kMAC, "", "", true));
    ClientRecord c = client(kMAC);
    EXPECT_FALSE(c.HasLastLocale);
    EXPECT_EQ(c.LastLanguage + c.LastKeyboard, "");

    // Allowed (the default): the values are normalised.
    load(ConfigBackup{});
    // The import above left no workstations, so this call creates one. The region is cut and the
    // case lowered: EN_us becomes en and GB becomes gb.
    ASSERT_FALSE(store->SaveClientLocale("AA:BB:CC:DD:EE:02", "EN_us", "GB", false));
    c = client("AA:BB:CC:DD:EE:02");
    EXPECT_TRUE(c.HasLastLocale);
    EXPECT_EQ(c.LastLanguage, "en");
    EXPECT_EQ(c.LastKeyboard, "gb");
    // The address is checked even when the call only asks to forget the choice.
    EXPECT_EQ(store->SaveClientLocale("", "en", "us", true).text(), "indirizzo MAC non valido");
}

TEST_F(ResolveUpdatesTest, SetClientActiveUser) {
    ConfigBackup b;
    b.Clients[kMAC] = plainClient(kMAC, b.Global);
    load(b);

    // Unlike a boot report, this call does not create a record for an address the store does not
    // know.
    store->SetClientActiveUser("AA:BB:CC:DD:EE:02", "mario");
    EXPECT_FALSE(hasClient("AA:BB:CC:DD:EE:02"));

    store->SetClientActiveUser(kMAC, " mario ");
    EXPECT_EQ(client(kMAC).ActiveUser, "mario");
    EXPECT_NE(configText().find("\"active_user\": \"mario\""), std::string::npos);

    // An unchanged value does not write the document.
    std::filesystem::remove(dir + "/config.json");
    // The file has just been removed, so a save would bring it back even if it wrote the same
    // text. The stored value was trimmed, so "mario" counts as unchanged.
    store->SetClientActiveUser(kMAC, "mario");
    EXPECT_FALSE(std::filesystem::exists(dir + "/config.json"));
}

TEST_F(ResolveUpdatesTest, VNCTargetComesFromTheGlobalProfile) {
    // Nothing has been loaded, so the workstation is unknown. The answer then falls on the
    // cautious side: not enabled, and consent required.
    VNCTarget missing = store->GetClientVNCTarget(kMAC);
    EXPECT_FALSE(missing.found);
    EXPECT_TRUE(missing.requireConsent);
    EXPECT_FALSE(missing.enabled);

    ConfigBackup b;
    b.Global.EnableVNC = true;
    b.Global.VNCPassword = " pw ";
    b.Global.VNCRequireConsent = false;
    ClientRecord c = plainClient(kMAC, b.Global);
    c.Name = " PC 1 ";
    c.LastIP = " 10.0.0.5 ";
    c.UseCustomConfig = true;
    // Both flags contradict the global profile, and the custom profile is switched on. The
    // expected values still follow the global one, so a workstation cannot override its
    // remote-assistance settings.
    c.Custom.EnableVNC = false;
    c.Custom.VNCRequireConsent = true;
    // The map takes a copy of the record, so the fields of c have to be filled in before this
    // line.
    b.Clients[kMAC] = c;
    load(b);
    VNCTarget t = store->GetClientVNCTarget("aa-bb-cc-dd-ee-01");
    EXPECT_TRUE(t.found);
    EXPECT_EQ(t.address, "10.0.0.5");
    EXPECT_EQ(t.name, "PC 1");
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.password, "pw");
    EXPECT_FALSE(t.requireConsent);
}

TEST_F(ResolveUpdatesTest, AppendVNCAuditAppendsStampedLines) {
    // Surrounding blanks and the caller's newline are stripped, and the store ends the line
    // itself. Otherwise this entry would leave an empty line in the log.
    store->AppendVNCAudit("  START admin=a mac=AA  \n");
    store->AppendVNCAudit("END outcome=CLOSED");
    std::string path = dir + "/vnc-audit.log";
    std::ifstream in(path);
    std::string l1, l2, rest;
    std::getline(in, l1);
    std::getline(in, l2);
    // A third read must fail, which proves that two calls gave exactly two lines.
    EXPECT_FALSE(std::getline(in, rest));
    // Built with the same function and the pinned clock, so the comparison holds in whatever time
    // zone the test runs.
    std::string stamp = formatRFC3339Local(fixedNow());
    EXPECT_EQ(l1, stamp + " START admin=a mac=AA");
    EXPECT_EQ(l2, stamp + " END outcome=CLOSED");
    if (testfiles::kFilesHaveModes) {
        // Owner-only access, checked only on platforms whose files carry such modes.
        EXPECT_EQ(testfiles::modeOf(path), 0600u);
    }
}

// Contacts that do not wait on their thread: each is told only once the
// file holds it, several threads' contacts share writes, and a failed save
// is told with its error while the contact stays in memory.
TEST_F(ResolveUpdatesTest, ContactsToldWhenDurable) {
    load(ConfigBackup{});
    std::mutex mu;
    std::condition_variable cv;
    int told = 0, missing = 0;
    constexpr int kThreads = 4, kEach = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string mac = fmt::format("02:00:00:00:{:02X}:{:02X}", t, i);
                // The callback may run after this call has returned and the loop has moved on, so
                // it keeps its own copy of mac. The counters are shared by reference and live
                // until the wait below is over.
                store->ResolveEffectiveConfigForNetwork(mac, "10.0.0.1", "", "", "", true, [&, mac](Error err) {
                    // The file is read before the lock is taken, so callbacks on other threads
                    // need not wait for the disk.
                    const bool onDisk = !err && configText().find(mac) != std::string::npos;
                    std::lock_guard g(mu);
                    if (!onDisk) ++missing;
                    ++told;
                    cv.notify_all();
                });
            }
        });
    for (auto& th : threads) th.join();
    {
        std::unique_lock g(mu);
        // Joining the threads only shows that the calls were made; the callbacks can still be on
        // their way. All 4 * 6 = 24 must arrive, and the predicate also covers those that came
        // before the wait began.
        ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return told == kThreads * kEach; }));
        EXPECT_EQ(missing, 0);
    }

    // A directory under the temporary file's name keeps the store from opening that file.
    std::filesystem::create_directory(dir + "/config.json.tmp");  // the next save fails
    std::promise<Error> failed;
    // This address was added by thread 0 in its first round. The record therefore exists, and the
    // new user is a real change that needs a save.
    store->SetClientActiveUser("02:00:00:00:00:00", "anna", [&](Error err) { failed.set_value(err); });
    auto f = failed.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(client("02:00:00:00:00:00").ActiveUser, "anna");
    std::promise<Error> nothing;
    // The value is already in memory, so no save is needed and the callback gets an empty error
    // although the directory still blocks writing.
    store->SetClientActiveUser("02:00:00:00:00:00", "anna", [&](Error err) { nothing.set_value(err); });
    EXPECT_FALSE(nothing.get_future().get()) << "unchanged: told at once";
    std::filesystem::remove(dir + "/config.json.tmp");
}

}  // namespace
}  // namespace velmio::testing

namespace velmio::testing {
namespace {

// Four threads make five contacts each with distinct addresses, which must end as 20 records and
// 20 unbroken log lines.
TEST_F(ResolveUpdatesTest, ConcurrentContactsAndAuditLinesStayWhole) {
    load(ConfigBackup{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 5; ++i) {
                store->ResolveEffectiveConfigForNetwork(fmt::format("02:00:00:00:{:02X}:{:02X}", t, i), "10.0.0.1",
                                                        "", "", "", true);
                // The long run of x makes a line mixed with another thread's text easy to
                // recognise.
                store->AppendVNCAudit(fmt::format("line t={} i={} {}", t, i, std::string(200, 'x')));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store->Snapshot().Clients.size(), 20u);

    std::ifstream in(dir + "/vnc-audit.log");
    std::string line;
    int n = 0;
    std::string tail = " " + std::string(200, 'x');
    while (std::getline(in, line)) {
        ++n;
        EXPECT_NE(line.find(" line t="), std::string::npos) << line;
        // Each line has to end in a space and the full 200 characters. Together with the count
        // below, this catches lines that were cut, split or joined.
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    }
    EXPECT_EQ(n, 20);
}

}  // namespace
}  // namespace velmio::testing
