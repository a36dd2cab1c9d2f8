// The candidate port lists, the firewall rule's port list and the port
// getters of a controller that has not started.
#include "app/controller.hpp"
#include "app/firewall_rule.hpp"
#include "app/http_listeners.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace velmio {
namespace {

// The expected lists are built from the same constants that are passed in, so the table checks
// order, exclusion and duplicates whatever the substitutes are.
TEST(CandidatePorts, Table) {
    const std::vector<int> pxe = kPXEHTTPSubstitutePorts;
    const std::vector<int> admin = kAdminHTTPSubstitutePorts;
    // Takes the list by value, so the insertion leaves the shared substitute list unchanged.
    auto with = [](int first, std::vector<int> rest) {
        rest.insert(rest.begin(), first);
        return rest;
    };
    auto without = [](std::vector<int> v, int p) {
        std::erase(v, p);
        return v;
    };
    struct Case {
        const char* name;
        int preferred, excluded;
        // A reference to one of the two local vectors above, which outlive the table.
        const std::vector<int>& subs;
        std::vector<int> want;
    };
    // For example, preferred 8083 gives 8083, 8081, 8082, 8084 and so on: it moves to the front
    // and is not tried a second time in its old place.
    const Case cases[] = {
        {"preferred first", 8080, 8090, pxe, with(8080, pxe)},
        {"preferred equal to excluded is skipped", 8090, 8090, pxe, pxe},
        {"preferred already a substitute is listed once", 8083, 8090, pxe, with(8083, without(pxe, 8083))},
        {"excluded inside the substitutes", 8090, 8091, admin, with(8090, without(admin, 8091))},
        {"out of range preferred", 0, 8080, admin, admin},
        {"above 65535", 70000, 8080, admin, admin},
        {"negative", -1, 8080, pxe, pxe},
        {"port 80 is an ordinary candidate", 80, 8090, pxe, with(80, pxe)},
    };
    for (const auto& c : cases) EXPECT_EQ(candidatePorts(c.preferred, c.excluded, c.subs), c.want) << c.name;

    // Pins the actual ports and their order, which the table cannot notice changing.
    EXPECT_EQ(pxe, (std::vector<int>{8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089, 8880, 18080, 18081, 18082}));
    EXPECT_EQ(admin, (std::vector<int>{8091, 8092, 8093, 8094, 8095, 8096, 8097, 8098, 8099, 18090, 18091}));
}

// Port 80 leads the list even when neither argument is 80, and an argument equal to 80 adds no
// second entry.
TEST(FirewallPortList, NamesPort80Once) {
    EXPECT_EQ(firewallTCPPortList(8080, 8090), "80,8080,8090");
    EXPECT_EQ(firewallTCPPortList(80, 8090), "80,8090");
    EXPECT_EQ(firewallTCPPortList(8081, 18090), "80,8081,18090");
}

TEST(FirewallPortList, NetshDeletesThenAddsTheRule) {
    using Args = std::vector<std::string>;
    // netsh accepts several rules with one name, so deleting by that name first keeps repeated
    // runs from piling up rules with old ports. Both commands must use the same name.
    EXPECT_EQ(firewallRuleCommands(80, 8090),
              (std::vector<Args>{
                  {"advfirewall", "firewall", "delete", "rule", "name=Velmio Server (TCP)"},
                  {"advfirewall", "firewall", "add", "rule", "name=Velmio Server (TCP)", "dir=in", "action=allow",
                   "protocol=TCP", "localport=80,8090", "enable=yes", "profile=any"},
              }));
}

TEST(ControllerGetters, BeforeStartFollowTheSettings) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "velmio-ctrl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    {
        // The inner scope releases controller and store before their directory is removed.
        auto st = Store::NewStore(dir);
        ASSERT_TRUE(st.ok()) << st.error().text();
        auto store = *st;
        ASSERT_FALSE(store->SetPorts(8085, 8095));
        auto app = AppController::NewAppController(store, "2612201200");
        EXPECT_EQ(app->ActiveHTTPPort(), 8085);
        EXPECT_EQ(app->ActiveAdminPort(), 8095);
        EXPECT_FALSE(app->IsHTTP80Active());
        // Until a port is bound the getters follow later settings changes.
        ASSERT_FALSE(store->SetPorts(8086, 8096));
        EXPECT_EQ(app->ActiveHTTPPort(), 8086);
        EXPECT_EQ(app->ActiveAdminPort(), 8096);
        auto s = app->httpState();
        // httpState reports only ports really bound, so it stays at 0 while the getters fall back
        // to the settings.
        EXPECT_EQ(s.activeHTTPPort, 0);
        EXPECT_EQ(s.activeAdminPort, 0);
        // Stop before Start is harmless.
        app->Stop();
        EXPECT_EQ(app->ActiveHTTPPort(), 8086);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace velmio
