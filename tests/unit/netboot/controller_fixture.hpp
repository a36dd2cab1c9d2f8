/*
 * Sets up one store and one controller per test and lets tests compare state before and after a
 * handler runs. SetUp notes the size of the event log once everything is built, and newEvents()
 * reports only what was added beyond that mark. client() reads from a snapshot, so tests get
 * copies of records.
 */
#pragma once
// A controller on a store in a fresh data directory, and requests built by
// hand, for driving the boot-image and thin-client handlers directly.
#include "app/controller.hpp"
#include "netboot/boot_service.hpp"
#include "platform/http_types.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace velmio::testing {

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/velmio-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        auto s = Store::NewStore(dir);
        ASSERT_TRUE(s.ok()) << s.error().text();
        store = *s;
        app = AppController::NewAppController(store, "2612210000");
        baseEvents = store->GetEvents().size();
    }
    void TearDown() override {
        // The controller goes before the store it was built on, and both before their directory is
        // removed.
        app.reset();
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static http::Request request(const std::string& method, const std::string& target,
                                 const std::string& peer = "192.0.2.10") {
        http::Request r;
        r.method = method;
        r.target = target;
        EXPECT_TRUE(http::parseRequestTarget(target, r)) << target;
        r.remoteAddr = {peer, 40000};
        r.localAddr = {"192.0.2.1", 8080};
        return r;
    }

    // Messages added since the fixture was set up, oldest first.
    std::vector<std::string> newEvents() const {
        auto all = store->GetEvents();
        std::vector<std::string> out;
        // The log is newest first, so the new entries sit at the front and are walked backwards.
        // With a baseline of 3 and 5 entries, i takes 1 and then 0.
        for (size_t i = all.size() - baseEvents; i-- > 0;) out.push_back(all[i].Message);
        return out;
    }

    ClientRecord client(const std::string& mac) const {
        auto snap = store->Snapshot();
        auto it = snap.Clients.find(mac);
        // An unknown MAC gives a default record; to prove that no record exists, check the
        // snapshot's Clients instead.
        if (it == snap.Clients.end() || !it->second) return {};
        return *it->second;
    }

    std::string dir;
    std::shared_ptr<Store> store;
    std::shared_ptr<AppController> app;
    size_t baseEvents = 0;
};

}  // namespace velmio::testing
