// The settings change without sockets: validation order, the password
// actions, and saving the ports a service already runs on.
#include "state_fixture.hpp"

using namespace velmio;
using namespace velmio::testing;

namespace {

// The ports are 64-bit so that a row can send a number no 32-bit int holds. The extra text brings
// its own leading comma and lands beside "settings", not inside it, which is where the password
// keys belong. Both UDP services are off.
std::string body(int64_t httpPort, int64_t adminPort, const std::string& extra = "") {
    return "{\"settings\":{\"http_port\":" + std::to_string(httpPort) + ",\"admin_port\":" + std::to_string(adminPort) +
           ",\"enable_tftp\":false,\"enable_proxy_dhcp\":false}" + extra + "}";
}

class SettingsAPI : public ConsoleFixture {
protected:
    Reply save(const std::string& b, const std::string& method = "POST") {
        return call(&Console::handleAdminSettings, method, b);
    }
};

// The rows follow the order of the checks: JSON and field types, port range, equal ports, then the
// password pair. A body of {} is valid JSON but has no ports, so it fails on the range and not as
// bad JSON. In the last row " a" and "a" differ because the pair is compared before trimming.
TEST_F(SettingsAPI, RefusedRequestsChangeNothing) {
    const std::string invalid =
        "{\"error\":\"Le porte devono essere comprese tra 1 e 65535.\",\"error_code\":\"invalid_ports\",\"ok\":false}";
    const std::string same =
        "{\"error\":\"La porta HTTP PXE e la porta Console Admin devono essere diverse.\",\"error_code\":\"same_"
        "ports\",\"ok\":false}";
    const std::string mismatch = "{\"error\":\"La nuova password e la password di controllo non coincidono.\",\"ok\":false}";
    const std::string badJSON = "{\"error\":\"JSON non valido\",\"ok\":false}";
    struct Case {
        const char* method;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"POST", "{\"settings\":", 400, badJSON},
        {"POST", "[1,2]", 400, badJSON},
        {"POST", "{\"settings\":{\"http_port\":\"8080\",\"admin_port\":8090}}", 400, badJSON},
        {"POST", body(8080, 8090, ",\"clear_password\":\"yes\""), 400, badJSON},
        {"POST", body(8080, 8090, ",\"new_password\":7"), 400, badJSON},
        {"POST", "{}", 400, invalid},
        {"POST", body(0, 8090), 400, invalid},
        {"POST", body(8080, 65536), 400, invalid},
        {"POST", body(-80, 8090), 400, invalid},
        {"POST", body(4294975376, 8090), 400, invalid},  // 8080 + 2^32 must not wrap to 8080
        // Port checks come before the password check.
        {"POST", body(8080, 8080, ",\"new_password\":\"a\",\"confirm_password\":\"b\""), 400, same},
        {"POST", body(8080, 8090, ",\"new_password\":\"a\",\"confirm_password\":\"b\""), 400, mismatch},
        {"POST", body(8080, 8090, ",\"new_password\":\" a\",\"confirm_password\":\"a\""), 400, mismatch},
    };
    // Taken once and compared after the loop, so a change saved by any row shows up, as does any
    // event it logged.
    const ServerSettings before = store->GetSettings();
    for (const auto& c : cases) {
        Reply r = save(c.body, c.method);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.text, c.reply + "\n") << c.body;
    }
    EXPECT_EQ(store->GetSettings(), before);
    EXPECT_TRUE(events().empty());
}

// The steps build on each other: each starts from the password the step before left behind, so
// their order matters.
TEST_F(SettingsAPI, PasswordActions) {
    Reply r = save(body(8080, 8090, ",\"new_password\":\"segreta\",\"confirm_password\":\"segreta\""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "{\"admin_port\":8090,\"admin_port_changed\":false,\"http_port\":8080,\"ok\":true}\n");
    EXPECT_EQ(store->GetSettings().AdminPasswordHash, HashPassword("segreta"));
    EXPECT_EQ(events().back(), "info Impostazioni del servizio aggiornate (HTTP: 8080, Console: 8090)");

    // Blank: kept, and the confirmation is not looked at.
    r = save(body(8080, 8090, ",\"new_password\":\"   \",\"confirm_password\":\"x\""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(store->GetSettings().AdminPasswordHash, HashPassword("segreta"));

    // Compared untrimmed, stored trimmed.
    r = save(body(8080, 8090, ",\"new_password\":\" nuova \",\"confirm_password\":\" nuova \""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(store->GetSettings().AdminPasswordHash, HashPassword("nuova"));

    // Clearing wins over a new password: the pair "a" and "b" would be a mismatch on its own, yet
    // the request succeeds and the stored hash becomes empty.
    r = save(body(8080, 8090, ",\"clear_password\":true,\"new_password\":\"a\",\"confirm_password\":\"b\""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(store->GetSettings().AdminPasswordHash, "");
}

// The request tries to set active_iso_version to "1", but the value stored through SetActiveISO
// stays. "EN" is saved as "en", and an unknown key is ignored instead of failing the request.
TEST_F(SettingsAPI, SavedSettingsAreNormalisedAndKeepTheActiveISO) {
    ASSERT_FALSE(store->SetActiveISO("2601150000", "velmio.iso"));
    Reply r = save("{\"settings\":{\"http_port\":8080,\"admin_port\":8090,\"transfer_protocol\":\"tftp\","
                   "\"console_language\":\"EN\",\"force_admin_https\":true,\"active_iso_version\":\"1\","
                   "\"unknown\":1}}");
    EXPECT_EQ(r.status, 200);
    ServerSettings s = store->GetSettings();
    EXPECT_EQ(s.TransferProtocol, "tftp");
    EXPECT_EQ(s.ConsoleLanguage, "en");
    EXPECT_TRUE(s.ForceAdminHTTPS);
    EXPECT_FALSE(s.EnableTFTP);  // absent keys are empty
    EXPECT_EQ(s.ActiveISOVersion, "2601150000");
}

}  // namespace

namespace {

TEST_F(SettingsAPI, FailedSaveIsA500AndTouchesNoService) {
    // A non-empty directory where config.json belongs: the rename over it fails.
    std::filesystem::remove(store->FilePath());
    std::filesystem::create_directories(store->FilePath() + "/blocked");
    Reply r = save(body(8080, 8090));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json.at("ok"), false);
    EXPECT_FALSE(r.json.at("error").as_string().empty());
    // Error codes mark refused ports; a failed write carries only its message.
    EXPECT_FALSE(r.json.as_object().contains("error_code"));
    // The settings event belongs to a completed save, so none may appear here.
    EXPECT_TRUE(events().empty());
}

}  // namespace
