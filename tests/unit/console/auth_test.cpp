/*
 * Checks the admin console's login, its session cookies and the pause after repeated wrong
 * passwords. The fixture builds a real store in a fresh temporary directory with a controller over
 * it, and makes the console read its time from a variable, so hours pass by addition. Requests go
 * straight to the handlers, and the cookie one login returns is handed to the next authentication
 * check. The throttle is also tested alone, with the time passed in as an argument.
 */
#include "app/controller.hpp"
#include "console/login_throttle.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velmio;
namespace fs = std::filesystem;

namespace {

struct AuthFixture : ::testing::Test {
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/velmio-auth-XXXXXX";
        dir = mkdtemp(tmpl);
        auto s = Store::NewStore(dir);
        ASSERT_TRUE(s.ok());
        store = *s;
        ctl = AppController::NewAppController(store, "2612210900");
        ctl->console().now = [this] { return clock; };
    }
    void TearDown() override {
        ctl.reset();
        fs::remove_all(dir);
    }

    void setPassword(const std::string& pw) {
        ServerSettings s = store->GetSettings();
        ASSERT_FALSE(store->UpdateSettings(pw, s));
    }

    // Logs in and returns the "tc_admin_sess=<token>" pair.
    std::string login(const std::string& pw, int* status = nullptr) {
        // One fixed address: every login through this helper counts against the same throttle
        // entry. The password is pasted in unescaped, so it must hold no quotes or backslashes.
        http::Request r;
        r.method = "POST";
        r.remoteAddr = {"192.0.2.20", 40000};
        r.setBody("{\"password\":\"" + pw + "\"}");
        http::ResponseRecorder w;
        ctl->console().handleAdminLogin(r, w);
        if (status) *status = w.code;
        std::string c = w.headers.get("Set-Cookie");
        // "tc_admin_sess=abc; Secure" becomes "tc_admin_sess=abc". A refused login sets no cookie
        // and so returns "".
        return c.substr(0, c.find(';'));
    }

    bool authenticated(const std::string& cookie) {
        http::Request r;
        r.method = "GET";
        if (!cookie.empty()) r.headers.set("Cookie", cookie);
        return ctl->console().isAuthenticated(r);
    }

    std::string dir;
    std::shared_ptr<Store> store;
    std::shared_ptr<AppController> ctl;
    SystemTime clock = std::chrono::system_clock::now();
};

}  // namespace

TEST_F(AuthFixture, NoPasswordMeansOpen) {
    EXPECT_TRUE(authenticated(""));
    int status = 0;
    EXPECT_FALSE(login("anything", &status).empty());
    EXPECT_EQ(status, 200);
}

TEST_F(AuthFixture, SessionsSlideAndExpireAfterTwelveIdleHours) {
    setPassword("segreta");
    EXPECT_FALSE(authenticated(""));
    int status = 0;
    login("sbagliata", &status);
    EXPECT_EQ(status, 401);

    std::string a = login("segreta", &status);
    ASSERT_EQ(status, 200);
    std::string b = login("segreta");
    EXPECT_NE(a, b);

    // Used every few hours for two days: never expires.
    for (int i = 0; i < 12; ++i) {
        // Twelve steps of 4 hours make 48, but no gap reaches 12 and each check renews the
        // session.
        clock += std::chrono::hours(4);
        ASSERT_TRUE(authenticated(a)) << i;
    }
    // b was left idle all that time: refused and removed.
    EXPECT_FALSE(authenticated(b));
    EXPECT_EQ(ctl->console().sessionCount(), 1u);
    clock += std::chrono::hours(12);
    EXPECT_TRUE(authenticated(a));  // exactly at the expiry instant
    // The check just made renewed the session for 12 hours, so one second more is too late.
    clock += std::chrono::hours(12) + std::chrono::seconds(1);
    EXPECT_FALSE(authenticated(a));
    EXPECT_FALSE(authenticated("tc_admin_sess="));

    // Clearing the password opens the console again.
    setPassword("__CLEAR__");
    EXPECT_TRUE(authenticated(""));
}

TEST(LoginThrottle, FiveFailuresThenPausesThatDoubleUpToAMinute) {
    using namespace std::chrono_literals;
    LoginThrottle th;
    SystemTime t = std::chrono::system_clock::from_time_t(1766300000);
    const std::string a = "192.0.2.7", b = "192.0.2.8";
    for (int i = 0; i < 4; ++i) {
        th.failed(a, t);
        EXPECT_EQ(th.refusedFor(a, t), 0s) << i;
    }
    // Pauses after the 5th, 6th, ... failure: each begins when it is set.
    const std::vector<std::chrono::seconds> pauses = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (auto pause : pauses) {
        th.failed(a, t);
        EXPECT_EQ(th.refusedFor(a, t), pause);
        EXPECT_EQ(th.refusedFor(b, t), 0s);  // another address is never affected
        // Moves exactly to the end of the pause, where the address is admitted again; the next
        // failure is counted from there.
        t += pause;
        EXPECT_EQ(th.refusedFor(a, t), 0s);
    }
    th.succeeded(a);
    for (int i = 0; i < 4; ++i) th.failed(a, t);
    EXPECT_EQ(th.refusedFor(a, t), 0s);
    th.failed(a, t);
    EXPECT_EQ(th.refusedFor(a, t), 1s);  // a success started the count afresh
}

TEST(LoginThrottle, TableStaysBoundedAndKeepsRefusedAddresses) {
    LoginThrottle th;
    const SystemTime t = std::chrono::system_clock::from_time_t(1766300000);
    for (int i = 0; i < 5; ++i) th.failed("198.51.100.1", t);
    // Overfills the table while t stands still, so the first address is still in its pause and
    // must not be dropped to make room.
    for (std::size_t i = 0; i < LoginThrottle::kMaxAddresses + 50; ++i) th.failed("10.0." + std::to_string(i), t);
    EXPECT_GT(th.refusedFor("198.51.100.1", t), SystemTime::duration::zero());
}

TEST_F(AuthFixture, FailedLoginsOfOneAddressAreRefusedWithoutLookingAtThePassword) {
    setPassword("segreta");
    int status = 0;
    for (int i = 0; i < 5; ++i) {
        login("sbagliata", &status);
        EXPECT_EQ(status, 401) << i;
    }
    // The fifth failure still got 401, but it started a 1 second pause in which even the right
    // password is refused.
    EXPECT_TRUE(login("segreta", &status).empty());
    EXPECT_EQ(status, 429);
    clock += std::chrono::seconds(1);
    EXPECT_FALSE(login("segreta", &status).empty());
    EXPECT_EQ(status, 200);
}

TEST_F(AuthFixture, SessionsNeverUsedAgainArePurged) {
    setPassword("segreta");
    for (int i = 0; i < 1100; ++i) ASSERT_FALSE(login("segreta").empty());
    // The clock has not moved, so none has expired: the cap alone keeps 1100 logins down to 1000
    // sessions.
    EXPECT_EQ(ctl->console().sessionCount(), 1000u);
    clock += std::chrono::hours(13);
    // After 13 idle hours the old sessions are all past their 12, and this login clears them out.
    ASSERT_FALSE(login("segreta").empty());
    EXPECT_EQ(ctl->console().sessionCount(), 1u);
}

TEST_F(AuthFixture, CookieIsSecureOnlyOverHTTPSWithHTTPSForced) {
    auto cookieOver = [&](bool tls) {
        http::Request r;
        r.method = "POST";
        r.secure = tls;
        r.setBody("{}");
        http::ResponseRecorder w;
        ctl->console().handleAdminLogin(r, w);
        return w.headers.get("Set-Cookie");
    };
    EXPECT_EQ(cookieOver(true).find("Secure"), std::string::npos);
    ServerSettings s = store->GetSettings();
    s.ForceAdminHTTPS = true;
    ASSERT_FALSE(store->UpdateSettings("", s));
    EXPECT_NE(cookieOver(true).find("; Secure"), std::string::npos);
    // Browsers do not send a Secure cookie back over plain HTTP, so with one here the login would
    // not hold.
    EXPECT_EQ(cookieOver(false).find("Secure"), std::string::npos);
}
