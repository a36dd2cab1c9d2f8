// Boots recorded off the reply path still reach config.json, every one.
#include "netboot/boot_recorder.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

namespace velmio::testing {
namespace {

// Runs a BootRecorder against a real store on disk. Tests check disk contents through reloaded()
// and event lines through the live store.
class BootRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmio-recorder-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        auto s = Store::NewStore(dir);
        ASSERT_TRUE(s.ok()) << s.error().text();
        store = *s;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // What a fresh process would read back from disk.
    persistedData reloaded() {
        // Opens a second store on the same directory, so it sees only what has been written out,
        // not what the first store holds in memory.
        auto s = Store::NewStore(dir);
        EXPECT_TRUE(s.ok());
        return s.ok() ? (*s)->Snapshot() : persistedData{};
    }

    std::string dir;
    std::shared_ptr<Store> store;
};

TEST_F(BootRecorderTest, FlushWritesEveryQueuedBoot) {
    BootRecorder rec(store);
    for (int i = 0; i < 40; ++i) {
        std::string mac = i % 2 ? "52:54:00:00:00:02" : "52:54:00:00:00:01";
        rec.Push({mac, "UEFI 64-bit", i == 39 ? "10.0.1.50" : "", "bootx64.efi", "10.0.1.1",
                  "lan" + std::to_string(i)});
    }
    // Flush must not return before the queue is stored, since the directory is read again right
    // after it.
    rec.Flush();
    auto data = reloaded();
    ASSERT_TRUE(data.Clients.count("52:54:00:00:00:01"));
    ASSERT_TRUE(data.Clients.count("52:54:00:00:00:02"));
    EXPECT_EQ(data.Clients["52:54:00:00:00:01"]->BootCount, 20);
    EXPECT_EQ(data.Clients["52:54:00:00:00:02"]->BootCount, 20);
    EXPECT_EQ(data.Clients["52:54:00:00:00:02"]->LastIP, "10.0.1.50");
    EXPECT_EQ(data.Clients["52:54:00:00:00:01"]->LastArch, "UEFI 64-bit");
    auto events = store->GetEvents();
    ASSERT_FALSE(events.empty());
    // Newest first, in queue order.
    EXPECT_EQ(events.front().Message,
              "PXE UEFI 64-bit rilevato da 52:54:00:00:00:02 -> inviato bootx64.efi da 10.0.1.1 (lan39)");
    // The two newest lines come from different MACs, lan39 and then lan38, which shows that boots
    // are logged in push order across workstations.
    EXPECT_EQ(events[1].Message,
              "PXE UEFI 64-bit rilevato da 52:54:00:00:00:01 -> inviato bootx64.efi da 10.0.1.1 (lan38)");
    EXPECT_EQ(events.front().Level, "info");
}

TEST_F(BootRecorderTest, DestructionDrainsTheQueue) {
    {
        // The inner scope ends the recorder's life without a Flush, so its destructor alone has to
        // store all 25 boots before the directory is read.
        BootRecorder rec(store);
        for (int i = 0; i < 25; ++i)
            rec.Push({"aa:bb:cc:dd:ee:01", "Legacy BIOS", "", "lpxelinux.0", "10.0.0.1", "eth0"});
    }
    auto data = reloaded();
    // Pushed in lower case but keyed in upper case, so the recorder's path ends in the same
    // normalised spelling of the MAC.
    ASSERT_TRUE(data.Clients.count("AA:BB:CC:DD:EE:01"));
    EXPECT_EQ(data.Clients["AA:BB:CC:DD:EE:01"]->BootCount, 25);
    EXPECT_EQ(store->GetEvents().front().Message,
              "PXE Legacy BIOS rilevato da AA:BB:CC:DD:EE:01 -> inviato lpxelinux.0 da 10.0.0.1 (eth0)");
}

}  // namespace
}  // namespace velmio::testing
