// Settings changes on a started controller: port probes, the moves of both
// services and the UDP services. Ports 80, 8080 and 69 are real, so this
// test program runs in a network namespace of its own (entered before
// main, while no thread exists); without the rights for one these tests
// are skipped.
#include "../own_netns.hpp"
#include "netboot/proxydhcp_server.hpp"
#include "netboot/tftp_server.hpp"
#include "platform/http_server.hpp"
#include "state_fixture.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace velmio;
using namespace velmio::testing;
using namespace std::chrono_literals;

namespace {

// Initialised before main, because a new thread inherits the network namespace of the thread that
// creates it. When false, SetUp skips each test.
const bool kOwnNetns = velmio::testing::enterOwnNetworkNamespace();

// Tells whether something listens on the port. The kernel completes the connection from the listen
// queue, so true does not prove that the service would answer a request.
bool accepting(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The listener is a temporary that is gone when the call returns, so a successful probe frees the
// port again, just as held.clear() does for held ports.
bool bindable(int port) { return http::listenTCP("0.0.0.0:" + std::to_string(port)).ok(); }

// Waits up to 3 s for the port to stop accepting.
bool stopsAccepting(int port) {
    for (int i = 0; i < 60; ++i) {
        if (!accepting(port)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string body(int httpPort, int adminPort, bool tftp = false, bool dhcp = false) {
    return "{\"settings\":{\"http_port\":" + std::to_string(httpPort) + ",\"admin_port\":" + std::to_string(adminPort) +
           ",\"enable_tftp\":" + (tftp ? "true" : "false") + ",\"enable_proxy_dhcp\":" + (dhcp ? "true" : "false") +
           "}}";
}

// Runs settings changes against a controller that really listens. A test may take ports with
// hold() before start() to force substitutes, or after it to make a wanted port unavailable.
class SettingsMoves : public ConsoleFixture {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so nothing is set up and the test body does not
        // run.
        if (!kOwnNetns) GTEST_SKIP() << "needs root for a private network namespace";
        ConsoleFixture::SetUp();
        ServerSettings s = store->GetSettings();
        s.EnableTFTP = false;
        s.EnableProxyDHCP = false;
        // Stored before start(), so the controller comes up with both UDP services off and a test
        // turns on just what it needs.
        ASSERT_FALSE(store->UpdateSettings("", s));
    }
    // Listens on all addresses and keeps the listener in held, so the port stays taken until held
    // is cleared or the fixture goes. A failed assertion leaves only this helper, not the calling
    // test.
    void hold(int port) {
        auto l = http::listenTCP("0.0.0.0:" + std::to_string(port));
        ASSERT_TRUE(l.ok()) << l.error().text();
        held.push_back(std::move(*l));
    }
    void start() { ASSERT_FALSE(ctl->Start()); }
    Reply save(const std::string& b) { return call(&Console::handleAdminSettings, "POST", b); }
    size_t settingsEvents() {
        size_t n = 0;
        for (const auto& e : events()) n += e.find("Impostazioni del servizio aggiornate") != std::string::npos;
        return n;
    }
    // Returns the whole file including its newline, or an empty string when it does not exist.
    std::string portFile() {
        std::ifstream in(dir + "/active-admin-port");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::vector<http::Listener> held;
};

TEST_F(SettingsMoves, BootImageServiceReturnsToItsPortOnceFree) {
    hold(8080);
    start();
    ASSERT_EQ(ctl->ActiveHTTPPort(), 8081);

    // 8080 is already the configured port, but the service runs on 8081, so this is a real move
    // and is probed. The refusal leaves the service on its substitute.
    Reply r = save(body(8080, 8090));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.text,
              "{\"error\":\"La porta HTTP 8080 è già occupata da un altro servizio sul server.\","
              "\"error_code\":\"http_port_in_use\",\"ok\":false,\"port\":8080}\n");
    EXPECT_EQ(settingsEvents(), 0u);
    EXPECT_TRUE(ctl->httpState().httpFallbackActive);

    held.clear();
    r = save(body(8080, 8090));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "{\"admin_port\":8090,\"admin_port_changed\":false,\"http_port\":8080,\"ok\":true}\n");
    EXPECT_TRUE(accepting(8080));
    // Polled, as the old listener may close a little after the new one opens.
    EXPECT_TRUE(stopsAccepting(8081));
    auto st = ctl->httpState();
    EXPECT_EQ(st.activeHTTPPort, 8080);
    EXPECT_FALSE(st.httpFallbackActive);
    auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    // The move is logged before the settings event, hence the second entry from the end.
    EXPECT_EQ(ev[ev.size() - 2], "info Porta HTTP Immagini PXE & API Postazioni aggiornata a caldo: TCP 8080");
    EXPECT_EQ(ev.back(), "info Impostazioni del servizio aggiornate (HTTP: 8080, Console: 8090)");
}

TEST_F(SettingsMoves, SavingTheSubstitutePortsRecordsThemAsConfigured) {
    hold(8080);
    hold(8090);
    start();
    ASSERT_TRUE(ctl->httpState().httpFallbackActive);
    ASSERT_TRUE(ctl->httpState().adminFallbackActive);
    // Both services already hold these ports themselves, so an ordinary probe would call them
    // occupied. The save must recognise them and only update the configuration: admin_port_changed
    // stays false because 8091 is compared with the port in use, not with the configured 8090.
    Reply r = save(body(8081, 8091));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "{\"admin_port\":8091,\"admin_port_changed\":false,\"http_port\":8081,\"ok\":true}\n");
    auto st = ctl->httpState();
    EXPECT_EQ(st.configuredHTTPPort, 8081);
    EXPECT_FALSE(st.httpFallbackActive);
    EXPECT_EQ(st.configuredAdminPort, 8091);
    EXPECT_FALSE(st.adminFallbackActive);
    EXPECT_EQ(store->GetSettings().HTTPPort, 8081);
    for (const auto& e : events()) EXPECT_EQ(e.find("aggiornata a caldo"), std::string::npos) << e;
}

TEST_F(SettingsMoves, TakenPortsAreRefusedAndProbesReleased) {
    start();
    // The console's own port is taken for the boot-image service.
    Reply r = save(body(8090, 8095));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json.at("error_code"), "http_port_in_use");
    EXPECT_EQ(r.json.at("port"), 8090);

    hold(8096);
    // 8085 is free and 8096 is not, so the request fails on the second port after the first was
    // found usable. Nothing may be left behind: no open probe, no moved service, no saved setting.
    r = save(body(8085, 8096));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.text,
              "{\"error\":\"La porta Console Admin 8096 è già occupata da un altro servizio sul server.\","
              "\"error_code\":\"admin_port_in_use\",\"ok\":false,\"port\":8096}\n");
    EXPECT_TRUE(bindable(8085)) << "the HTTP probe must be closed again";
    EXPECT_TRUE(bindable(8095));
    EXPECT_EQ(ctl->ActiveHTTPPort(), 8080);
    EXPECT_EQ(ctl->ActiveAdminPort(), 8090);
    EXPECT_EQ(store->GetSettings().HTTPPort, 8080);
    EXPECT_EQ(settingsEvents(), 0u);
}

TEST_F(SettingsMoves, ConsoleMovesAfterTheReply) {
    start();
    // Events logged by the start come first; this count is the index of the first one the save
    // adds.
    const size_t before = events().size();
    Reply r = save(body(8080, 8095));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "{\"admin_port\":8095,\"admin_port_changed\":true,\"http_port\":8080,\"ok\":true}\n");
    // Checked without waiting: the new port must already accept when the handler returns, while
    // the old one gets time to close.
    EXPECT_TRUE(accepting(8095));
    EXPECT_EQ(portFile(), "8095\n");
    EXPECT_TRUE(stopsAccepting(8090));
    auto st = ctl->httpState();
    EXPECT_EQ(st.activeAdminPort, 8095);
    EXPECT_EQ(st.configuredAdminPort, 8095);
    EXPECT_EQ(store->GetSettings().AdminPort, 8095);

    // The settings event first, then the new console listener's own.
    auto ev = events();
    ASSERT_GT(ev.size(), before + 1);
    EXPECT_EQ(ev[before], "info Impostazioni del servizio aggiornate (HTTP: 8080, Console: 8095)");
    EXPECT_NE(ev[before + 1].find("Console Admin"), std::string::npos) << ev[before + 1];
}

TEST_F(SettingsMoves, PromotesThePort80Listener) {
    start();
    ASSERT_TRUE(ctl->IsHTTP80Active());
    // The controller itself already listens on port 80 beside 8080, so the save has to take over
    // that listener and not report the port as occupied. Only 8080 closes.
    Reply r = save(body(80, 8090));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json.at("http_port"), 80);
    EXPECT_TRUE(accepting(80));
    EXPECT_TRUE(stopsAccepting(8080));
    EXPECT_EQ(ctl->ActiveHTTPPort(), 80);
}

TEST_F(SettingsMoves, UDPServicesFollowTheSettings) {
    start();
    ASSERT_FALSE(ctl->tftp().Status().first);
    Reply r = save(body(8080, 8090, true, true));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(ctl->tftp().Status().first);
    EXPECT_TRUE(ctl->proxyDHCP().Status().port4011Active);

    // Saved again with both on: TFTP left running, ProxyDHCP started afresh.
    r = save(body(8080, 8090, true, true));
    EXPECT_TRUE(ctl->tftp().Status().first);
    EXPECT_TRUE(ctl->proxyDHCP().Status().port4011Active);

    r = save(body(8080, 8090, false, false));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(ctl->tftp().Status().first);
    EXPECT_FALSE(ctl->proxyDHCP().Status().port4011Active);

    // A TFTP port held by another program: an error event, still 200.
    int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(69);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    r = save(body(8080, 8090, true, false));
    EXPECT_EQ(r.status, 200);
    auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    // Matches only the start of the event, since the rest is the error's own text. The settings
    // event follows it, so the save went through although TFTP did not start.
    EXPECT_EQ(ev[ev.size() - 2].rfind("error Errore avvio TFTP UDP 69: ", 0), 0u) << ev[ev.size() - 2];
    EXPECT_FALSE(ctl->tftp().Status().second.empty());
    ::close(other);
}

}  // namespace
