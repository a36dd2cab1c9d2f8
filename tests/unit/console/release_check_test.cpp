/*
 * Checks how the console learns of newer releases: first the functions that decode a manifest and
 * compare version strings, then the whole check against a small HTTP server on loopback. The
 * fixture points the console at that server and replaces its clock with a member, so hours pass by
 * adding to a variable. Its tests set a reply, trigger a check directly or through a handler, and
 * compare the request count with the release the console now holds. A test that stalls the server
 * releases it before waiting for a background check, since a stalled check is given up with
 * nothing learnt.
 */
#include "console/release_check.hpp"
#include "platform/http_server.hpp"
#include "state_fixture.hpp"

#include <atomic>
#include <condition_variable>

using namespace velmio;
using namespace velmio::testing;
using namespace std::chrono_literals;

namespace {

// The rows pin down the fallbacks. An empty top-level version takes the server's, and a missing
// server or os entry takes the tag, so version "" with server 20 and os 15 gives tag 20. An os
// version alone is not enough, and one field of the wrong type refuses the whole manifest even
// when the version itself is usable.
TEST(ReleaseManifest, Decoding) {
    struct Case {
        const char* body;
        bool ok;
        const char* tag;
        const char* server;
        const char* os;
    } cases[] = {
        {R"({"version":"","server":{"version":"20"},"os":{"version":"15"}})", true, "20", "20", "15"},
        {R"({"version":" 2612300000 "})", true, "2612300000", "2612300000", "2612300000"},
        {R"({"version":"21","server":{"version":"20","url":"x"},"os":null,"extra":[1]})", true, "21", "20", "21"},
        {R"({"version":"","server":{"version":""},"os":{"version":"15"}})", false, "", "", ""},
        {R"({})", false, "", "", ""},
        {R"(["20"])", false, "", "", ""},
        {R"({"version":20})", false, "", "", ""},
        {R"({"version":"20","server":"20"})", false, "", "", ""},
        {R"({"version":"20","os":{"url":5}})", false, "", "", ""},
        {R"({"version":"20")", false, "", "", ""},
        {"<html>404</html>", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto m = parseReleaseManifest(c.body);
        ASSERT_EQ(m.has_value(), c.ok) << c.body;
        if (!m) continue;
        EXPECT_EQ(m->tag, c.tag) << c.body;
        EXPECT_EQ(m->serverVersion, c.server) << c.body;
        EXPECT_EQ(m->osVersion, c.os) << c.body;
    }
}

// Versions compare as whole numbers after trimming, and text that does not parse on either side
// means "not newer". One sign is accepted, so +20 beats -1, while +-20, 20x and 1.2 are refused.
// The ten-digit rows exceed 2147483647, so a signed 32-bit number could not hold them.
TEST(ReleaseManifest, IsNewerVersion) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"20", "19", true},        {"19", "19", false},   {"18", "19", false},
        {"20", "dev", false},      {"20", "DeV", false},  {"1.2", "1.1", false},
        {"", "19", false},         {"20", "", false},     {" 20 ", "19", true},
        {"2612300000", "2612210900", true},
        {"99999999999999999999", "1", false},  // beyond 64 bits
        {"+20", "-1", true},       {"+-20", "1", false},  {"20x", "19", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
}

// A manifest server on loopback: counts requests, remembers the last
// request's headers, and can be told to answer slowly or with an error.
class ManifestServer {
public:
    ManifestServer() {
        server_ = std::make_shared<http::Server>([this](http::Request& r, http::ResponseWriter& w) { serve(r, w); });
        // Port 0 lets the system pick a free port, so parallel test runs do not collide.
        auto l = http::listenTCP("127.0.0.1:0");
        EXPECT_TRUE(l.ok());
        // Read before the listener is moved into the server on the next line.
        port_ = l->port();
        server_->serve(std::move(*l));
    }
    ~ManifestServer() {
        // Lifts a stall before closing, so a handler still in its wait can finish at once instead
        // of after up to 8 seconds.
        release();
        server_->close();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/downloads/version.json"; }
    void reply(int status, std::string body) {
        std::lock_guard lk(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    void stall(bool on) {
        std::lock_guard lk(mu_);
        stall_ = on;
    }
    // Unlike stall(false), this also wakes the waiting handler; clearing the flag alone would
    // leave it asleep until its time limit.
    void release() {
        std::lock_guard lk(mu_);
        stall_ = false;
        cv_.notify_all();
    }
    int requests() const { return requests_; }
    http::Headers lastHeaders() {
        std::lock_guard lk(mu_);
        return headers_;
    }

private:
    void serve(http::Request& r, http::ResponseWriter& w) {
        std::unique_lock lk(mu_);
        // Counted before the wait, so a request the console gives up on still counts.
        ++requests_;
        headers_ = r.headers;
        // The wait gives up the mutex, which is what lets release() and reply() get in meanwhile.
        // Status and body are read only afterwards, so a reply set during a stall is the one sent.
        // After 8 seconds the handler answers anyway.
        cv_.wait_for(lk, 8s, [&] { return !stall_; });
        w.header().set("Content-Type", "application/json");
        w.writeHeader(status_);
        w.write(body_);
    }

    std::shared_ptr<http::Server> server_;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    int status_ = 200;
    std::string body_;
    bool stall_ = false;
    std::atomic<int> requests_{0};
    http::Headers headers_;
};

class ReleaseCheck : public ConsoleFixture {
protected:
    void SetUp() override {
        ConsoleFixture::SetUp();
        // The manifest server is a member, built before SetUp runs, so its port is already known
        // here.
        ctl->console().releaseManifestURL = manifest.url();
        ctl->console().releaseDownloadPageURL = "https://downloads.example/velmio/";
        ctl->console().now = [this] { return clock; };
    }
    std::string tag() { return ctl->console().latestRelease().tag; }

    ManifestServer manifest;
    SystemTime clock = std::chrono::system_clock::from_time_t(1766300000);
};

// The request count traces the limit. At 5h59 a plain check is held back and a forced one makes it
// 2. Five hours later the first success is 10h59 old but the forced one only 5h, so the count
// stays 2. Another 1h and 1s passes the six hours, and the third request goes out.
TEST_F(ReleaseCheck, AcceptedManifestAndRateLimit) {
    manifest.reply(200, R"({"version":"","server":{"version":"2612300000"},"os":{"version":"2601150000"}})");
    ctl->console().refreshLatestRelease(false);
    ASSERT_EQ(manifest.requests(), 1);
    http::Headers h = manifest.lastHeaders();
    EXPECT_EQ(h.get("Accept"), "application/json");
    EXPECT_EQ(h.get("User-Agent"), "VelmioServer/" + version);
    const LatestRelease latest = ctl->console().latestRelease();
    EXPECT_EQ(latest.tag, "2612300000");
    EXPECT_EQ(latest.serverVersion, "2612300000");
    EXPECT_EQ(latest.osVersion, "2601150000");
    EXPECT_EQ(latest.url, "https://downloads.example/velmio/");

    // Within 6 hours of a success only a forced check asks again.
    clock += 5h + 59min;
    ctl->console().refreshLatestRelease(false);
    EXPECT_EQ(manifest.requests(), 1);
    ctl->console().refreshLatestRelease(true);
    EXPECT_EQ(manifest.requests(), 2);
    // The forced check also postponed the next background one.
    clock += 5h;
    ctl->console().refreshLatestRelease(false);
    EXPECT_EQ(manifest.requests(), 2);
    clock += 1h + 1s;
    // A failure later keeps what was learnt.
    manifest.reply(500, R"({"version":"9999999999"})");
    ctl->console().refreshLatestRelease(false);
    EXPECT_EQ(manifest.requests(), 3);
    EXPECT_EQ(tag(), "2612300000");
}

TEST_F(ReleaseCheck, FailuresChangeNothingAndRetryAfterFiveMinutes) {
    struct Case {
        int status;
        const char* body;
    } cases[] = {{500, R"({"version":"20"})"}, {200, "not json"}, {200, R"({"version":""})"}, {404, ""}};
    // Each round starts with a check that is due. Four minutes after the failure a second call
    // must stay silent; the further 1min 1s brings the clock to 5min 1s, so the next row is due
    // again.
    for (const auto& c : cases) {
        manifest.reply(c.status, c.body);
        const int before = manifest.requests();
        ctl->console().refreshLatestRelease(false);
        EXPECT_EQ(manifest.requests(), before + 1) << c.body;
        EXPECT_EQ(tag(), "") << c.body;
        clock += 4min;
        ctl->console().refreshLatestRelease(false);
        EXPECT_EQ(manifest.requests(), before + 1) << "asked again within 5 minutes";
        clock += 1min + 1s;
    }
}

TEST_F(ReleaseCheck, SlowManifestIsAbandoned) {
    manifest.reply(200, R"({"version":"20"})");
    manifest.stall(true);
    // Real time, not the fixture's clock: the wait on the socket is real. The server holds its
    // answer for up to 8 seconds, so a check without a limit of its own would overrun the 7 second
    // bound.
    const auto t0 = std::chrono::steady_clock::now();
    ctl->console().refreshLatestRelease(true);
    const auto took = std::chrono::steady_clock::now() - t0;
    manifest.release();
    EXPECT_EQ(manifest.requests(), 1);
    EXPECT_EQ(tag(), "");
    // Abandoned at the time limit, not when the server finally answered.
    EXPECT_LT(took, 7s);
}

TEST_F(ReleaseCheck, CheckUpdatesEndpoint) {
    auto refused = route("DELETE", "/api/admin/check-updates");
    EXPECT_EQ(refused.code, 405);
    EXPECT_EQ(refused.body, "{\"ok\":false}\n");
    EXPECT_EQ(manifest.requests(), 0);

    // Unreachable: still ok, with nothing known.
    ctl->console().releaseManifestURL = "http://127.0.0.1:1/downloads/version.json";
    Reply r = call(&Console::handleAdminCheckUpdates, "GET");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text,
              "{\"active_iso_version\":\"\",\"latest_os_version\":\"\",\"latest_release_url\":\"\","
              "\"latest_server_version\":\"\",\"ok\":true,\"os_update_available\":false,"
              "\"server_update_available\":false,\"server_version\":\"2612210900\"}\n");

    ctl->console().releaseManifestURL = manifest.url();
    // The active ISO equals the manifest's os version, so no OS update is offered, while
    // 2612300000 is above the running 2612210900 and makes the server update true.
    ASSERT_FALSE(store->SetActiveISO("2601150000", "velmio-2601150000.iso"));
    manifest.reply(200, R"({"version":"2612300000","os":{"version":"2601150000"}})");
    // Forced: the check of a moment ago does not hold this one back.
    r = call(&Console::handleAdminCheckUpdates, "POST");
    EXPECT_EQ(manifest.requests(), 1);
    EXPECT_EQ(r.json.at("latest_server_version"), "2612300000");
    EXPECT_EQ(r.json.at("latest_os_version"), "2601150000");
    EXPECT_EQ(r.json.at("active_iso_version"), "2601150000");
    EXPECT_EQ(r.json.at("latest_release_url"), "https://downloads.example/velmio/");
    EXPECT_EQ(r.json.at("server_update_available"), true);
    EXPECT_EQ(r.json.at("os_update_available"), false);
}

TEST_F(ReleaseCheck, StateStartsABackgroundCheckWithoutWaiting) {
    manifest.reply(200, R"({"version":"2612300000"})");
    manifest.stall(true);
    Reply r = call(&Console::handleAdminState, "GET");
    EXPECT_EQ(r.status, 200);
    // The manifest is still stalled here, so an empty version in a finished reply shows that the
    // handler did not wait for the check.
    EXPECT_EQ(r.json.at("latest_github_version"), "");
    manifest.release();
    // Without this wait the count and the second state could be read before the background check
    // has stored its result.
    ctl->console().waitBackground();
    EXPECT_EQ(manifest.requests(), 1);
    r = call(&Console::handleAdminState, "GET");
    EXPECT_EQ(r.json.at("latest_github_version"), "2612300000");
    EXPECT_EQ(r.json.at("server_update_available"), true);
    ctl->console().waitBackground();
    EXPECT_EQ(manifest.requests(), 1);  // not due again
}

}  // namespace
