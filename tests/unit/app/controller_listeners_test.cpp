// The controller on real sockets: start order and events, port fallback,
// the port-80 listener, the moves of both services and Stop. Ports 80 and
// 69 are real, so the whole test program runs in a network namespace of
// its own (entered before main, when no thread exists yet); without the
// rights for one these tests are skipped.
#include "../own_netns.hpp"
#include "app/controller.hpp"
#include "netboot/tftp_server.hpp"
#include "platform/http_server.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace velmio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs during static initialisation. SetUp reads the result and skips every test of the fixture
// when it is false.
const bool kOwnNetns = velmio::testing::enterOwnNetworkNamespace();

// Goes into the controller in start() and comes back in the ready event, so both sides of the
// comparison must use this constant.
constexpr const char* kVersion = "2612201200";

// Returns a connected loopback socket that the caller must close, or -1 once its own descriptor is
// closed again.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A completed connect only proves that a listening socket exists, because the kernel finishes the
// handshake before the program accepts. Where the service must really answer, the tests ask for
// /healthz instead.
bool accepting(int port) {
    int fd = connectTo(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

struct Reply {
    int status = 0;
    std::string head;  // status line and header fields
    std::string body;
};

// One HTTP/1.0 GET; the server closes after the reply.
std::optional<Reply> get(int port, const std::string& path) {
    int fd = connectTo(port);
    if (fd < 0) return std::nullopt;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string in;
    char buf[4096];
    // One deadline covers the whole reply. Each turn of the loop polls only for the time left, so
    // a reply that trickles in cannot stretch the 5 seconds.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // End of stream (0) is the normal end of an HTTP/1.0 reply, so no Content-Length has to be
        // parsed. On an error or a timeout, whatever has arrived is still examined below.
        if (n <= 0) break;
        in.append(buf, size_t(n));
    }
    ::close(fd);
    // Without the blank line the header never completed, and that counts as no reply at all.
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Reply r;
    r.head = in.substr(0, end);
    r.body = in.substr(end + 4);
    // In "HTTP/1.0 200 OK" the first space is at index 8, so atoi starts at index 9 and stops
    // after 200. With no space, npos + 1 wraps to 0 and the status becomes 0.
    r.status = std::atoi(in.c_str() + in.find(' ') + 1);
    return r;
}

// The body of a GET, "" when there was no reply.
std::string body(int port, const std::string& path) {
    auto r = get(port, path);
    // A failed request and an empty body look alike here, so callers compare with the exact text
    // "ok\n".
    return r ? r->body : "";
}

// A file that cannot be opened reads as an empty string, so a missing port file shows up as a
// failed comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets a fresh directory and store, but all tests share the ports of one namespace. A
// controller or held listener left over from one test would change which ports the next one gets.
class ControllerNet : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp with dir empty and app null. GoogleTest still calls TearDown
        // afterwards, which is why that checks both.
        if (!kOwnNetns) GTEST_SKIP() << "needs root for a private network namespace";
        std::string tmpl = (fs::temp_directory_path() / "velmio-ctrl-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so dir may only be copied from tmpl after this
        // call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        auto st = Store::NewStore(dir);
        ASSERT_TRUE(st.ok()) << st.error().text();
        store = *st;
        // The UDP services are switched on only by the tests about them.
        configure([](ServerSettings& s) {
            s.EnableTFTP = false;
            s.EnableProxyDHCP = false;
        });
    }
    void TearDown() override {
        // The controller goes before its directory is deleted. A test may already have called Stop
        // itself, so a second Stop has to be harmless.
        if (app) app->Stop();
        app.reset();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    // Changes a copy of the current settings and writes the whole set back, so fields the callback
    // leaves alone keep their values. An Error is true on failure, hence ASSERT_FALSE for success.
    // Ports and service switches must be set before start().
    template <class F>
    void configure(F change) {
        ServerSettings s = store->GetSettings();
        change(s);
        ASSERT_FALSE(store->UpdateSettings("", s));
    }

    // Holds a TCP port the way another program would.
    void hold(int port) {
        auto l = http::listenTCP("0.0.0.0:" + std::to_string(port));
        ASSERT_TRUE(l.ok()) << l.error().text();
        // The port stays taken for as long as the listener sits in held, until the vector is
        // cleared or the fixture is destroyed.
        held.push_back(std::move(*l));
    }

    // Builds a new controller on the fixture's store, so settings and held ports must be in place
    // first. A true result means the start failed.
    Error start() {
        app = AppController::NewAppController(store, kVersion);
        return app->Start();
    }

    // Oldest first.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        // Level and message are joined with a space, so a test can match the level as a prefix, as
        // in "warn Porta HTTP ...".
        for (const auto& e : store->GetEvents()) out.push_back(e.Level + " " + e.Message);
        std::reverse(out.begin(), out.end());
        return out;
    }

    std::string portFile() const { return readFile(dir + "/active-admin-port"); }

    std::string dir;
    std::shared_ptr<Store> store;
    std::shared_ptr<AppController> app;
    std::vector<http::Listener> held;
};

// The tests expect this as the last event of a successful start, with the port really bound and
// not the one configured.
std::string readyEvent(int adminPort) {
    return "info Console di Gestione (Build v." + std::string(kVersion) + ") pronta su http://localhost:" +
           std::to_string(adminPort);
}

TEST_F(ControllerNet, StartsBothServicesAndPort80ThenStops) {
    ASSERT_FALSE(start());

    auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.front(), "info Servizio HTTP Immagini & Boot rapido attivo su TCP 8080 + TCP 80 (BIOS & UEFI)");
    EXPECT_EQ(ev.back(), readyEvent(8090));
    // rfind with position 0 can match only at the start, so this checks the level and ignores the
    // word inside a message.
    for (const auto& e : ev) EXPECT_NE(e.rfind("warn", 0), 0u) << e;

    // Both ports must serve the same routes. get() follows no redirects, so the 301 for /boot is
    // seen as sent.
    for (int port : {8080, 80}) {
        auto r = get(port, "/healthz");
        ASSERT_TRUE(r) << port;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok\n");
        EXPECT_NE(r->head.find("Content-Type: text/plain"), std::string::npos) << r->head;
        auto redirect = get(port, "/boot");
        ASSERT_TRUE(redirect);
        EXPECT_EQ(redirect->status, 301);
        EXPECT_NE(redirect->head.find("Location: /boot/"), std::string::npos) << redirect->head;
        auto missing = get(port, "/nowhere");
        EXPECT_TRUE(missing && missing->status == 404);
    }
    EXPECT_TRUE(accepting(8090));

    EXPECT_EQ(portFile(), "8090\n");
    struct stat sb {};
    ASSERT_EQ(::stat((dir + "/active-admin-port").c_str(), &sb), 0);
    // The mask drops the file type bits. The remaining 0644 lets other users read the port but not
    // change it.
    EXPECT_EQ(sb.st_mode & 0777, 0644u);

    auto s = app->httpState();
    EXPECT_EQ(s.activeHTTPPort, 8080);
    EXPECT_EQ(s.configuredHTTPPort, 8080);
    EXPECT_FALSE(s.httpFallbackActive);
    EXPECT_TRUE(s.http80Active);
    EXPECT_EQ(s.activeAdminPort, 8090);
    EXPECT_FALSE(s.adminFallbackActive);
    EXPECT_TRUE(app->IsHTTP80Active());

    app->Stop();
    EXPECT_FALSE(app->IsHTTP80Active());
    // Stop closes the sockets and drops the server handles, yet the port getters go on reporting
    // the last bound ports.
    EXPECT_EQ(app->ActiveHTTPPort(), 8080);
    EXPECT_EQ(app->ActiveAdminPort(), 8090);
    EXPECT_FALSE(app->servers().pxe || app->servers().pxe80 || app->servers().admin);
    for (int port : {8080, 80, 8090}) EXPECT_FALSE(accepting(port)) << port;
}

TEST_F(ControllerNet, PortFallbackCases) {
    struct Case {
        const char* name;
        int httpPort, adminPort;
        // Ports held before the start, so that binding them fails.
        std::vector<int> taken;
        int wantHTTP, wantAdmin;
        bool want80;
        std::vector<std::string> wantEvents;  // in order, among all events
    };
    // The last case shows the exclusion: 8090 is taken and its first substitute, 8091, belongs to
    // the boot-image service, so the console lands on 8092.
    const Case cases[] = {
        {"boot-image port taken",
         8080,
         8090,
         {8080},
         8081,
         8090,
         true,
         {"warn Porta HTTP PXE 8080 già occupata da un altro servizio: attivata automaticamente porta sostitutiva 8081"}},
        {"console on 80 keeps the boot-image service off 80",
         8080,
         80,
         {},
         8080,
         80,
         false,
         {"info Servizio HTTP Immagini & Config avviato su TCP porta 8080"}},
        {"boot-image service on 80",
         80,
         8090,
         {},
         80,
         8090,
         true,
         {"info Servizio HTTP Immagini & Config avviato su TCP porta 80"}},
        {"console skips the boot-image port inside its substitutes",
         8091,
         8090,
         {8090},
         8091,
         8092,
         true,
         {"info Servizio HTTP Immagini & Boot rapido attivo su TCP 8091 + TCP 80 (BIOS & UEFI)",
          "warn Porta Console Admin 8090 già occupata: Console Web avviata automaticamente sulla porta 8092"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case uses the fixture as GoogleTest set it up. Later ones rebuild it by hand:
        // stop the controller, free the held ports, then open a new store so that old events
        // cannot satisfy the search below.
        if (&c != &cases[0]) {
            TearDown();
            held.clear();
            SetUp();
        }
        configure([&](ServerSettings& s) {
            s.HTTPPort = c.httpPort;
            s.AdminPort = c.adminPort;
        });
        for (int p : c.taken) hold(p);
        ASSERT_FALSE(start());

        auto s = app->httpState();
        EXPECT_EQ(s.activeHTTPPort, c.wantHTTP);
        EXPECT_EQ(s.configuredHTTPPort, c.httpPort);
        EXPECT_EQ(s.httpFallbackActive, c.wantHTTP != c.httpPort);
        EXPECT_EQ(s.activeAdminPort, c.wantAdmin);
        EXPECT_EQ(s.configuredAdminPort, c.adminPort);
        EXPECT_EQ(s.adminFallbackActive, c.wantAdmin != c.adminPort);
        EXPECT_EQ(portFile(), std::to_string(c.wantAdmin) + "\n");
        // want80: the boot-image routes answer on TCP 80.
        EXPECT_EQ(s.http80Active, c.want80);
        EXPECT_EQ(body(c.wantHTTP, "/healthz"), "ok\n");
        // accepting(80) would not do here: with the console on port 80 something does accept, but
        // it does not answer /healthz with "ok\n".
        EXPECT_EQ(body(80, "/healthz") == "ok\n", c.want80);

        auto ev = events();
        auto at = ev.begin();
        for (const auto& want : c.wantEvents) {
            // The search resumes at the previous match, so other events may lie between but the
            // order must hold. After a miss, at is the end and every later expectation fails too.
            at = std::find(at, ev.end(), want);
            EXPECT_NE(at, ev.end()) << "missing or out of order: " << want;
        }
        EXPECT_EQ(ev.back(), readyEvent(c.wantAdmin));
    }
}

TEST_F(ControllerNet, NoFreeBootImagePortFailsWithTheFirstBindError) {
    hold(8080);
    // With the preferred port and every substitute held, no candidate is left to bind.
    for (int p : kPXEHTTPSubstitutePorts) hold(p);
    Error err = start();
    ASSERT_TRUE(err);
    // Though the substitutes were tried as well, the error names the configured port and carries
    // its bind failure, with the system code kept.
    EXPECT_EQ(err.text(),
              "impossibile avviare HTTP PXE (porta richiesta 8080): listen tcp 0.0.0.0:8080: bind: address already in use");
    EXPECT_EQ(err.sysCode(), EADDRINUSE);
    // The boot-image service comes first, so its failure ends the start before port 80 or the
    // console is opened and before any event is stored.
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(accepting(80));
    EXPECT_FALSE(accepting(8090));
}

TEST_F(ControllerNet, NoFreeConsolePortFailsAfterTheBootImageService) {
    hold(8090);
    for (int p : kAdminHTTPSubstitutePorts) hold(p);
    Error err = start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "impossibile avviare Console Admin (porta richiesta 8090): listen tcp 0.0.0.0:8090: bind: "
                          "address already in use");
    EXPECT_EQ(err.sysCode(), EADDRINUSE);
    // What started first stays up until the process ends.
    EXPECT_EQ(body(8080, "/healthz"), "ok\n");
    for (const auto& e : events()) EXPECT_EQ(e.find("Console di Gestione"), std::string::npos) << e;
}

TEST_F(ControllerNet, TFTPStartFailureIsOneEventAndTheStartGoesOn) {
    configure([](ServerSettings& s) { s.EnableTFTP = true; });
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(69);
    // The address stays zero, meaning all interfaces, so the server's own bind to UDP 69 must
    // collide with this socket.
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    ASSERT_FALSE(start());
    ::close(udp);
    auto ev = events();
    int tftpErrors = 0;
    for (const auto& e : ev) {
        if (e.rfind("error Errore avvio TFTP UDP 69: ", 0) == 0) ++tftpErrors;
        EXPECT_EQ(e.find("ProxyDHCP"), std::string::npos) << "ProxyDHCP is disabled: " << e;
    }
    // The failure is reported once and does not reach the result of start(). The ready event still
    // comes last.
    EXPECT_EQ(tftpErrors, 1);
    EXPECT_EQ(ev.back(), readyEvent(8090));
    EXPECT_FALSE(app->tftp().Status().first);
}

TEST_F(ControllerNet, DisabledUDPServicesAreNotStarted) {
    ASSERT_FALSE(start());
    for (const auto& e : events()) {
        EXPECT_EQ(e.find("TFTP"), std::string::npos) << e;
        EXPECT_EQ(e.find("ProxyDHCP"), std::string::npos) << e;
    }
    EXPECT_FALSE(app->tftp().Status().first);
}

TEST_F(ControllerNet, BootImageMoves) {
    ASSERT_FALSE(start());
    ASSERT_TRUE(app->IsHTTP80Active());

    // 8080 -> 80 while the port-80 server runs: it is promoted, no socket
    // is opened, 8080 closes.
    auto server80 = app->servers().pxe80;
    ASSERT_TRUE(server80);
    app->swapPXEHTTPListener(80, http::Listener{});
    // Comparing the pointers proves that the running server was taken over; a new server on port
    // 80 would pass the port checks as well.
    EXPECT_EQ(app->servers().pxe, server80);
    EXPECT_FALSE(app->servers().pxe80);
    auto s = app->httpState();
    EXPECT_EQ(s.activeHTTPPort, 80);
    EXPECT_EQ(s.configuredHTTPPort, 80);
    EXPECT_FALSE(s.httpFallbackActive);
    EXPECT_TRUE(s.http80Active);
    EXPECT_FALSE(accepting(8080));
    EXPECT_EQ(body(80, "/healthz"), "ok\n");

    // 80 -> 8080: port 80 is still held by the old server when the extra
    // listener is tried, so it ends unserved.
    auto l8080 = http::listenTCP("0.0.0.0:8080");
    ASSERT_TRUE(l8080.ok());
    // The caller binds the new port first and hands the listener over by move, so a port that
    // cannot be bound is noticed before the running service is touched.
    app->swapPXEHTTPListener(8080, std::move(*l8080));
    EXPECT_FALSE(app->servers().pxe80);
    EXPECT_FALSE(app->IsHTTP80Active());
    EXPECT_EQ(app->ActiveHTTPPort(), 8080);
    EXPECT_EQ(body(8080, "/healthz"), "ok\n");
    EXPECT_FALSE(accepting(80));

    // 8080 -> 8081 with 80 free again: the extra listener comes back.
    auto l8081 = http::listenTCP("0.0.0.0:8081");
    ASSERT_TRUE(l8081.ok());
    app->swapPXEHTTPListener(8081, std::move(*l8081));
    EXPECT_TRUE(app->IsHTTP80Active());
    // Kept to show after the next move that this very server is still in place and was not
    // restarted.
    auto kept80 = app->servers().pxe80;
    EXPECT_TRUE(kept80);
    EXPECT_FALSE(accepting(8080));
    EXPECT_EQ(body(8081, "/healthz"), "ok\n");
    EXPECT_EQ(body(80, "/healthz"), "ok\n");

    // 8081 -> 8082: the port-80 server is left as it is.
    auto l8082 = http::listenTCP("0.0.0.0:8082");
    ASSERT_TRUE(l8082.ok());
    app->swapPXEHTTPListener(8082, std::move(*l8082));
    EXPECT_EQ(app->servers().pxe80, kept80);
    EXPECT_TRUE(app->IsHTTP80Active());
    EXPECT_FALSE(accepting(8081));
    EXPECT_EQ(body(8082, "/healthz"), "ok\n");
    EXPECT_EQ(body(80, "/healthz"), "ok\n");
}

TEST_F(ControllerNet, ConsoleMoveClosesTheOldServerLater) {
    ASSERT_FALSE(start());
    auto l = http::listenTCP("0.0.0.0:8095");
    ASSERT_TRUE(l.ok());
    // Taken before the swap, so the measured time can only be longer than the real delay and the
    // 300 ms lower bound cannot fail through timing noise.
    auto before = std::chrono::steady_clock::now();
    app->swapAdminHTTPListenerAsync(8095, std::move(*l));
    EXPECT_EQ(portFile(), "8095\n");
    EXPECT_TRUE(accepting(8090)) << "the old port answers for a while";
    EXPECT_TRUE(accepting(8095));
    auto s = app->httpState();
    EXPECT_EQ(s.activeAdminPort, 8095);
    EXPECT_EQ(s.configuredAdminPort, 8095);
    EXPECT_FALSE(s.adminFallbackActive);

    // The loop polls until the old port refuses connections. The 3 seconds only keep a server that
    // never closes from hanging the test.
    auto deadline = before + 3s;
    while (accepting(8090) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    auto closedAfter = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(accepting(8090));
    EXPECT_GE(closedAfter, 300ms);
    EXPECT_TRUE(accepting(8095));
}

}  // namespace
}  // namespace velmio

namespace velmio {
namespace {

TEST_F(ControllerNet, MoveWithoutAListenerBindsItselfOrStaysPut) {
    ASSERT_FALSE(start());
    // No listener and nothing to promote: the port is bound here.
    app->swapPXEHTTPListener(8085, http::Listener{});
    EXPECT_EQ(app->ActiveHTTPPort(), 8085);
    EXPECT_EQ(body(8085, "/healthz"), "ok\n");
    EXPECT_FALSE(accepting(8080));

    // That port taken too: the service keeps running where it was.
    hold(8086);
    auto before = app->servers().pxe;
    app->swapPXEHTTPListener(8086, http::Listener{});
    // The swap reports no error to its caller, so the unchanged server, port and reply are what
    // show that the failed move altered nothing.
    EXPECT_EQ(app->servers().pxe, before);
    EXPECT_EQ(app->ActiveHTTPPort(), 8085);
    EXPECT_EQ(body(8085, "/healthz"), "ok\n");
}

}  // namespace
}  // namespace velmio
