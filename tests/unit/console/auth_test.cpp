#include "app/controller.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velmio;
namespace fs = std::filesystem;

namespace {

struct AuthFixture : ::testing::Test {
    void SetUp() override {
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
        http::Request r;
        r.method = "POST";
        r.setBody("{\"password\":\"" + pw + "\"}");
        http::ResponseRecorder w;
        ctl->console().handleAdminLogin(r, w);
        if (status) *status = w.code;
        std::string c = w.headers.get("Set-Cookie");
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
        clock += std::chrono::hours(4);
        ASSERT_TRUE(authenticated(a)) << i;
    }
    // b was left idle all that time: refused and removed.
    EXPECT_FALSE(authenticated(b));
    EXPECT_EQ(ctl->console().sessionCount(), 1u);
    clock += std::chrono::hours(12);
    EXPECT_TRUE(authenticated(a));  // exactly at the expiry instant
    clock += std::chrono::hours(12) + std::chrono::seconds(1);
    EXPECT_FALSE(authenticated(a));
    EXPECT_FALSE(authenticated("tc_admin_sess="));

    // Clearing the password opens the console again.
    setPassword("__CLEAR__");
    EXPECT_TRUE(authenticated(""));
}
