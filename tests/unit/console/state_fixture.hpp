#pragma once
// A controller on a fresh data directory, driven through its handlers with
// in-memory requests (no listener is opened).
#include "app/controller.hpp"
#include "assist/assistance.hpp"
#include "osimage/os_image.hpp"
#include "platform/http_types.hpp"
#include "platform/json_text.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace velmio::testing {

struct Reply {
    int status = 0;
    boost::json::value json;
    std::string text;
};

class ConsoleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmio-console-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        auto s = Store::NewStore(dir);
        ASSERT_TRUE(s.ok()) << s.error().text();
        store = *s;
        ctl = AppController::NewAppController(store, version);
        // Nothing in these tests may reach the internet.
        ctl->console().releaseManifestURL = "http://127.0.0.1:1/downloads/version.json";
    }
    void TearDown() override {
        if (ctl) ctl->Stop();
        ctl.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    using Method = void (Console::*)(http::Request&, http::ResponseWriter&);
    Reply call(Method m, const std::string& method, const std::string& body = "") {
        http::Request r;
        r.method = method;
        r.path = "/";
        r.setBody(body);
        http::ResponseRecorder w;
        (ctl->console().*m)(r, w);
        Reply out;
        out.status = w.code;
        out.text = w.body;
        std::string err;
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_TRUE(json::parse(w.body, out.json, err)) << w.body;
        return out;
    }

    // Through the console's whole route table, as a browser on the console's
    // own page would ask.
    http::ResponseRecorder route(const std::string& method, const std::string& target, const std::string& body = "",
                                 const std::string& cookie = "") {
        if (!mux) mux = ctl->buildAdminMux();
        http::Request r;
        r.method = method;
        r.target = target;
        EXPECT_TRUE(http::parseRequestTarget(target, r)) << target;
        r.host = "console.test:8090";
        r.remoteAddr = {"192.0.2.50", 40000};
        if (!cookie.empty()) r.headers.set("Cookie", cookie);
        r.setBody(body);
        http::ResponseRecorder w;
        mux(r, w);
        return w;
    }

    // Oldest first, as "level message".
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : store->GetEvents()) out.push_back(e.Level + " " + e.Message);
        std::reverse(out.begin(), out.end());
        return out;
    }

    static std::vector<std::string> keys(const boost::json::value& v) {
        std::vector<std::string> out;
        for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
        return out;
    }

    std::string version = "2612210900";
    std::string dir;
    std::shared_ptr<Store> store;
    std::shared_ptr<AppController> ctl;
    http::Handler mux;
};

}  // namespace velmio::testing
