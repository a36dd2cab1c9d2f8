#pragma once
// A real store on a temporary data directory, with a pinned clock, filled
// from a backup record so that a test can state any inventory in one step.
#include "store/records.hpp"
#include "store/store.hpp"
#include "store/store_clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmio::testing {

inline SystemTime fixedNow() {
    // 2026-12-20T10:00:00Z
    return SystemTime{} + std::chrono::seconds(1797760800);
}
inline constexpr const char* kFixedNowText = "2026-12-20T10:00:00Z";

class TempStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        setStoreClock(&fixedNow);
        char tmpl[] = "/tmp/velmio-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store = openStore(dir);
    }
    void TearDown() override {
        setStoreClock(nullptr);
        std::error_code ec;
        for (const auto& d : extraDirs) std::filesystem::remove_all(d, ec);
        std::filesystem::remove_all(dir, ec);
    }

    static std::shared_ptr<Store> openStore(const std::string& d) {
        auto s = Store::NewStore(d);
        EXPECT_TRUE(s.ok()) << s.error().text();
        return s.ok() ? *s : nullptr;
    }
    std::shared_ptr<Store> newSiblingStore() {
        char tmpl[] = "/tmp/velmio-store-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        extraDirs.push_back(tmpl);
        return openStore(tmpl);
    }

    // Replaces the whole configuration of the store.
    void load(const ConfigBackup& b) {
        auto r = store->ImportBackup(b);
        ASSERT_TRUE(r.ok()) << r.error().text();
    }

    std::string configText() const {
        std::ifstream in(dir + "/config.json", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    ClientRecord client(const std::string& mac) const {
        auto snap = store->Snapshot();
        auto it = snap.Clients.find(mac);
        if (it == snap.Clients.end() || !it->second) return {};
        return *it->second;
    }
    bool hasClient(const std::string& mac) const {
        auto snap = store->Snapshot();
        auto it = snap.Clients.find(mac);
        return it != snap.Clients.end() && it->second.has_value();
    }

    std::string dir;
    std::vector<std::string> extraDirs;
    std::shared_ptr<Store> store;
};

// A workstation as an administrator would have left it: no group, no
// custom profile, inherited boot mode.
inline ClientRecord plainClient(const std::string& mac, const KioskProfile& global) {
    ClientRecord c;
    c.MAC = mac;
    c.PXEMode = "inherit";
    c.Custom = global;
    return c;
}

inline GroupRecord customGroup(const std::string& name, const KioskProfile& profile) {
    GroupRecord g;
    g.ID = name;
    g.Name = name;
    g.UseCustomConfig = true;
    g.PXEMode = "inherit";
    g.Profile = profile;
    return g;
}

}  // namespace velmio::testing
