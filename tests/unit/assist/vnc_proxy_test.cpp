/*
 * Drives the administrator's VNC relay from end to end over loopback sockets, with a real store
 * and controller on a temporary directory. A listener plays the workstation, and the test itself
 * plays the browser while Session runs the handler on a thread. What comes out is checked in four
 * places: the HTTP reply, the WebSocket frames, the store's events and vnc-audit.log. The target
 * port and the loopback permission are shared by the whole process, so the fixture sets and
 * restores them. Closing records are written after the handler returns, so tests wait for the
 * session to end before reading them.
 */
#include "assist/vnc_proxy.hpp"

#include "app/controller.hpp"
#include "assist/assistance.hpp"
#include "osimage/os_image.hpp"
#include "assist/websocket.hpp"
#include "store/store.hpp"
#include "ws_fakes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace velmio;
using namespace wstest;

namespace {

namespace fs = std::filesystem;

// The form under which config.json keys the workstation. Requests also spell it in lower case,
// with dashes or percent-encoded, and must still find it.
const char* kMAC = "AA:BB:CC:DD:EE:01";
// Sent by request() and used again in Session::handshake() to work out the accept value the reply
// must carry.
const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A listener on an ephemeral loopback port standing in for the
// workstation's VNC server.
struct FakeVNC {
    // The relay's connection, or none after 5 seconds.
    std::unique_ptr<PeerSocket> accept() { return listener.accept(); }
    // Declared before port, which is initialised from it.
    velmio::loopback::PeerListener listener;
    uint16_t port = listener.port();
};

// A port on loopback with nothing listening.
uint16_t closedPort() {
    // The listener takes a free port and gives it up on return, so a later connection to that port
    // is refused.
    FakeVNC l;
    return l.port;  // closed again when l goes
}

// Gives each test a directory, a store and a controller of its own. Tests that loop over cases
// call TearDown and SetUp themselves to start every case afresh, so the two must work as a pair at
// any point of a test.
class VNCProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which needs a writable string.
        std::string tmpl = (fs::temp_directory_path() / "velmio-vnc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Kept for TearDown. A test therefore sets its own port after SetUp; before it, the
        // changed port would be saved as the original.
        savedPort = vncTargetPort.load();
        vncLoopbackTargetsAllowed = true;  // the stand-ins listen on loopback
    }
    void TearDown() override {
        vncTargetPort = savedPort;
        vncLoopbackTargetsAllowed = false;
        // The controller works on the store, and the relay writes its audit log in dir, so the
        // controller stops before either goes. ctl is null when a test never opened the store.
        if (ctl) ctl->Stop();
        ctl.reset();
        store.reset();
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of the teardown.
        fs::remove_all(dir, ec);
    }

    // Opens the store on a config.json with one workstation.
    void open(const std::string& global, const std::string& client) {
        // global and client are pasted in as raw JSON, so the caller does the quoting. The
        // temporary stream is closed at the end of the statement, before NewStore reads the file.
        std::ofstream(fs::path(dir) / "config.json")
            << R"({"settings":{},"global":)" << global << R"(,"clients":{")" << kMAC << R"(":)" << client << "}}";
        auto s = Store::NewStore(dir);
        ASSERT_TRUE(s.ok()) << s.error().text();
        store = *s;
        ctl = AppController::NewAppController(store, "2612210900");
    }
    // name is a JSON literal with its own quotes and escapes, while ip is bare text that gets its
    // quotes here.
    void openEnabled(bool consent, const std::string& name, const std::string& ip) {
        open(std::string(R"({"enable_vnc":true,"vnc_password":"segreta","vnc_require_consent":)") +
                 (consent ? "true" : "false") + "}",
             R"({"mac":")" + std::string(kMAC) + R"(","name":)" + name + R"(,"last_ip":")" + ip + R"("})");
    }

    // A complete upgrade request as a browser sends it; tests take a header away to make it fail.
    // remoteAddr is what events and audit lines report as the administrator's address.
    static http::Request request(const std::string& query) {
        http::Request r;
        r.method = "GET";
        r.path = "/api/admin/vnc-ws";
        r.rawQuery = query;
        r.remoteAddr = {"192.0.2.10", 50000};
        r.headers.add("Connection", "Upgrade");
        r.headers.add("Upgrade", "websocket");
        r.headers.add("Sec-WebSocket-Key", kKey);
        r.headers.add("Sec-WebSocket-Protocol", "binary");
        return r;
    }

    // GetEvents gives the newest event first; turning the list round lets tests compare in the
    // order things happened. Each entry becomes the level, a space and the message.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : store->GetEvents()) out.push_back(e.Level + " " + e.Message);
        std::reverse(out.begin(), out.end());
        return out;
    }
    // Audit lines without their time stamp (checked for form once).
    std::vector<std::string> audit() const {
        // A log that doesn't exist gives an empty list, the same as a log without lines.
        std::ifstream in(fs::path(dir) / "vnc-audit.log");
        std::vector<std::string> out;
        std::string line;
        static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) )");
        while (std::getline(in, line)) {
            // A line without a valid stamp fails the test but stays in the list, so the comparison
            // that follows shows it too.
            EXPECT_TRUE(std::regex_search(line, stamp)) << line;
            out.push_back(std::regex_replace(line, stamp, ""));
        }
        return out;
    }

    // The handler returns once the relay runs; the relay records its end
    // later, from the runtime.
    void waitSessionsEnded() {
        // The count is polled, with a limit of 10 seconds so that a session that never ends fails
        // the test instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ctl->assistance().openSessions() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A fatal assertion in a helper leaves only the helper: the calling test is marked as
        // failed but carries on.
        ASSERT_EQ(ctl->assistance().openSessions(), 0u) << "session still open";
    }

    std::string dir;
    uint16_t savedPort = 5900;
    std::shared_ptr<Store> store;
    std::shared_ptr<AppController> ctl;
};

// The handler running on its own thread over a loopback connection (it returns once
// the relay runs on the runtime); the test is the browser on the other end.
struct Session {
    // The members are built in the order of their declaration, which matters here: browser refers
    // into pair, reader reads from browser, and writer takes over the other end of pair.
    Session(AppController& ctl, http::Request req)
        : request(std::move(req)),
          // On a strand already, as the server's connections are: the
          // stream keeps it instead of moving it onto one.
          pair(boost::asio::make_strand(platform::ioContext())),
          browser(pair.test),
          reader(socketReader(browser)),
          writer(std::make_unique<HijackWriter>(std::make_shared<SocketConn>(std::move(pair.other)))) {
        // Started last, because the handler uses request and writer at once. It holds this and ctl
        // by reference, so the Session must stay in place and the controller must outlive the
        // thread.
        thread = std::thread([this, &ctl] { ctl.assistance().handleAdminVNCProxy(request, *writer); });
    }
    // Tests often join earlier themselves, hence the check. Destroying a thread that is still
    // joinable would end the process.
    ~Session() {
        if (thread.joinable()) thread.join();
    }
    void join() { thread.join(); }

    // Reads the 101 reply; true when it is the expected one.
    bool handshake() {
        // Reads exactly as many bytes as the expected reply has, so a frame sent right behind it
        // stays in the socket for frame(). The comparison is byte for byte, header order included.
        std::string want = wsHandshakeResponse(wsAcceptValue(kKey), "binary");
        return recvN(browser, want.size()) == want;
    }
    Result<wsFrame> frame() { return readWSFrame(reader); }

    http::Request request;
    velmio::loopback::LoopbackPair pair;
    PeerSocket& browser;
    wsReader reader;
    std::unique_ptr<HijackWriter> writer;
    std::thread thread;
};

}  // namespace

// An IPv6 address needs brackets, or its last group could not be told from the port.
TEST(VNCProxyHelpers, TargetsAndDurations) {
    EXPECT_EQ(vncTargetAddress("10.0.0.5", 5900), "10.0.0.5:5900");
    EXPECT_EQ(vncTargetAddress("fe80::1", 5900), "[fe80::1]:5900");
    using namespace std::chrono;
    // Halves round away from zero: 2500 ms gives 3 and -1500 ms gives -2, while 2400 ms gives 2
    // and 499 ms gives 0.
    struct Case {
        nanoseconds d;
        int64_t want;
    } cases[] = {
        {milliseconds(2500), 3}, {milliseconds(2400), 2}, {milliseconds(499), 0}, {milliseconds(500), 1},
        {nanoseconds(0), 0},     {seconds(3600), 3600},   {milliseconds(-1500), -2},
    };
    for (const auto& c : cases) EXPECT_EQ(roundDurationSeconds(c.d), c.want) << c.d.count();
}

// Each case fails one check: the MAC address, the known workstation, VNC with a password, then the
// IP address. A password or address made only of spaces counts as missing. All are ordinary HTTP
// replies, given before the connection is taken over.
TEST_F(VNCProxyTest, RefusedBeforeTouchingTheNetwork) {
    struct Case {
        const char* what;
        std::string global, client, query;
        int status;
        const char* body;
    } cases[] = {
        {"no mac", R"({"enable_vnc":true,"vnc_password":"pw"})", R"({"name":"A","last_ip":"127.0.0.1"})", "", 400,
         "Indirizzo MAC mancante\n"},
        {"invalid mac", R"({"enable_vnc":true,"vnc_password":"pw"})", R"({"name":"A","last_ip":"127.0.0.1"})",
         "mac=zz", 400, "Indirizzo MAC mancante\n"},
        {"unknown", R"({"enable_vnc":true,"vnc_password":"pw"})", R"({"name":"A","last_ip":"127.0.0.1"})",
         "mac=AA:BB:CC:DD:EE:02", 404, "Postazione non trovata\n"},
        {"disabled", R"({"enable_vnc":false,"vnc_password":"pw"})", R"({"name":"A","last_ip":"127.0.0.1"})",
         "mac=aa-bb-cc-dd-ee-01", 403, "VNC non abilitato su questa postazione\n"},
        {"blank password", R"({"enable_vnc":true,"vnc_password":"   "})", R"({"name":"A","last_ip":"127.0.0.1"})",
         "mac=aa-bb-cc-dd-ee-01", 403, "VNC non abilitato su questa postazione\n"},
        {"no ip", R"({"enable_vnc":true,"vnc_password":"pw"})", R"({"name":"A","last_ip":" "})",
         "mac=aa%3Abb%3Acc%3Add%3Aee%3A01", 502, "Indirizzo IP della postazione non disponibile\n"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        open(c.global, c.client);
        auto conn = std::make_shared<MemoryConn>("");
        HijackWriter w(conn);
        auto r = request(c.query);
        ctl->assistance().handleAdminVNCProxy(r, w);
        EXPECT_EQ(w.code, c.status) << c.what;
        EXPECT_EQ(w.body, c.body) << c.what;
        EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.what;
        EXPECT_FALSE(w.hijacked) << c.what;
        // A refusal at this stage leaves no trace: no event, and not even an empty audit log.
        EXPECT_TRUE(events().empty()) << c.what;
        EXPECT_FALSE(fs::exists(fs::path(dir) / "vnc-audit.log")) << c.what;
    }
}

// The workstation is dialled before the WebSocket handshake, so a failure can still be answered
// with a plain 502. The same error text must appear in the reply, the event and the audit line.
TEST_F(VNCProxyTest, UnreachableWorkstationsAreRecordedAsFAIL) {
    struct Case {
        std::string ip;
        uint16_t port;
        std::string target, err;
    } cases[] = {
        // The connection is IPv4 only.
        {"fe80::1", 5900, "[fe80::1]:5900", "connessione a [fe80::1]:5900: indirizzo IPv4 non valido"},
        {"127.0.0.1", 0, "", ""},
    };
    // The port is known only at run time, so the second case is completed here.
    cases[1].port = closedPort();
    cases[1].target = "127.0.0.1:" + std::to_string(cases[1].port);
    cases[1].err = "connessione a " + cases[1].target + ": connection refused";
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        vncTargetPort = c.port;
        // The workstation's name contains quotes. The audit line must escape them, or they would
        // end the name field early.
        openEnabled(true, R"("Aula \"3\"")", c.ip);
        auto conn = std::make_shared<MemoryConn>("");
        HijackWriter w(conn);
        auto r = request("mac=aa:bb:cc:dd:ee:01");
        ctl->assistance().handleAdminVNCProxy(r, w);
        EXPECT_EQ(w.code, 502) << c.ip;
        EXPECT_EQ(w.body, "Impossibile raggiungere VNC su " + c.target + ": " + c.err + "\n");
        EXPECT_FALSE(w.hijacked);
        EXPECT_EQ(events(), std::vector<std::string>{"warn Connessione VNC fallita verso AA:BB:CC:DD:EE:01 (" +
                                                     c.target + "): " + c.err});
        EXPECT_EQ(audit(), std::vector<std::string>{"FAIL admin=192.0.2.10 mac=AA:BB:CC:DD:EE:01 name=\"Aula \\\"3\\\"\" "
                                                    "target=" + c.target + " err=\"" + c.err + "\""});
    }
}

// The missing header is noticed only after the workstation has been reached, so the relay has an
// open connection to give back. No session has started by then, and neither log gets a line.
TEST_F(VNCProxyTest, FailedHandshakeClosesTheWorkstationConnection) {
    FakeVNC vnc;
    vncTargetPort = vnc.port;
    openEnabled(true, R"("Aula 3")", "127.0.0.1");
    auto conn = std::make_shared<MemoryConn>("");
    HijackWriter w(conn);
    auto r = request("mac=aa:bb:cc:dd:ee:01");
    r.headers.remove("Upgrade");
    ctl->assistance().handleAdminVNCProxy(r, w);
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.body, "header Upgrade WebSocket mancante\n");
    // The handler has already returned; the connection it made is still waiting in the listener's
    // queue.
    auto ws = vnc.accept();
    ASSERT_TRUE(ws);
    EXPECT_EQ(recvN(*ws, 1), "");  // already closed by the relay
    ws->close();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(audit().empty());
}

// Follows one session from the handshake to its records. The byte counts at the end come from the
// payloads: the 12 bytes of the version line count as rx, and "hello", "wor" and "ld" make 10 as
// tx. The ping's payload counts in neither.
TEST_F(VNCProxyTest, RelayBothWaysUntilTheBrowserCloses) {
    FakeVNC vnc;
    vncTargetPort = vnc.port;
    openEnabled(true, R"("Aula \"3\"")", "127.0.0.1");
    Session s(*ctl, request("mac=aa:bb:cc:dd:ee:01"));
    ASSERT_TRUE(s.handshake());
    auto ws = vnc.accept();
    ASSERT_TRUE(ws);

    // Workstation to browser: each read becomes one binary frame.
    sendAll(*ws, "RFB 003.008\n");
    auto f = s.frame();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->opcode, kWSOpBinary);
    EXPECT_EQ(f->payload, "RFB 003.008\n");

    // Browser to workstation: binary, text and continuation payloads pass;
    // empty frames, pongs and unknown opcodes are dropped; a ping is
    // answered with the same payload and never forwarded.
    sendAll(s.browser, clientFrame(0x82, "hello") + clientFrame(0x82, "") + clientFrame(0x89, "ping!") +
                           clientFrame(0x8A, "pong") + clientFrame(0x83, "odd") + clientFrame(0x01, "wor") +
                           clientFrame(0x80, "ld", false));
    // The pong is the first frame to arrive, which shows that the frames sent before the ping drew
    // no reply.
    f = s.frame();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->opcode, kWSOpPong);
    EXPECT_EQ(f->payload, "ping!");
    // The text frame and its continuation arrive joined, without any frame boundaries.
    EXPECT_EQ(recvN(*ws, 10), "helloworld");

    // A close frame ends the session: the workstation sees the end of its
    // stream, the browser gets a close frame.
    sendAll(s.browser, clientFrame(0x88, ""));
    EXPECT_EQ(recvN(*ws, 1), "");
    f = s.frame();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->opcode, kWSOpClose);
    EXPECT_EQ(f->payload, "");
    // Both pumps close the WebSocket; only one close frame goes out.
    EXPECT_FALSE(s.frame().ok());
    s.join();
    ws->close();
    // The END line and the closing event exist only once the session has ended.
    waitSessionsEnded();

    // Events show the name as it is, followed by the MAC address; the audit line below has the
    // same name escaped.
    std::string label = "Aula \"3\" (AA:BB:CC:DD:EE:01)";
    std::string target = "127.0.0.1:" + std::to_string(vnc.port);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "info Richiesta assistenza VNC verso " + label + " [" + target +
                                "] da 192.0.2.10 (consenso=true)",
                            "info Sessione assistenza VNC chiusa per " + label + " (durata 0s)",
                        }));
    std::string who = "admin=192.0.2.10 mac=AA:BB:CC:DD:EE:01 name=\"Aula \\\"3\\\"\" target=" + target;
    EXPECT_EQ(audit(), (std::vector<std::string>{
                           "START " + who + " consent_required=true",
                           "END outcome=CLOSED " + who + " duration_sec=0 rx_bytes=12 tx_bytes=10",
                       }));
}

// The outcome depends on consent and on the bytes received from the workstation. The three bytes
// sent to it don't change it: rx is 0, so the result is DENIED_OR_TIMEOUT with consent and CLOSED
// without.
TEST_F(VNCProxyTest, WorkstationClosingEndsTheSessionWithItsOutcome) {
    // Nothing ever comes from the workstation: with consent required that
    // is a refusal (or no answer), without it an ordinary end.
    for (bool consent : {true, false}) {
        TearDown();
        SetUp();
        // The listener and the session live inside the loop, so the handler's thread is joined
        // before the next TearDown drops the controller.
        FakeVNC vnc;
        vncTargetPort = vnc.port;
        openEnabled(consent, R"("")", "127.0.0.1");
        Session s(*ctl, request("mac=AA:BB:CC:DD:EE:01"));
            ASSERT_TRUE(s.handshake());
        auto ws = vnc.accept();
        ASSERT_TRUE(ws);
        sendAll(s.browser, clientFrame(0x82, "xyz"));
        EXPECT_EQ(recvN(*ws, 3), "xyz");
        ws->close();
        auto f = s.frame();
        ASSERT_TRUE(f.ok()) << f.error().text();
        EXPECT_EQ(f->opcode, kWSOpClose);
        EXPECT_FALSE(s.frame().ok());
        s.join();
        waitSessionsEnded();

        std::string target = "127.0.0.1:" + std::to_string(vnc.port);
        auto ev = events();
        ASSERT_EQ(ev.size(), 2u);
        // Without a name the label is the MAC address alone, with no parentheses.
        EXPECT_EQ(ev[0], "info Richiesta assistenza VNC verso AA:BB:CC:DD:EE:01 [" + target +
                             "] da 192.0.2.10 (consenso=" + (consent ? "true" : "false") + ")");
        EXPECT_EQ(ev[1], consent ? "warn Assistenza VNC rifiutata o scaduta sulla postazione AA:BB:CC:DD:EE:01 (0s)"
                                 : "info Sessione assistenza VNC chiusa per AA:BB:CC:DD:EE:01 (durata 0s)");
        auto lines = audit();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], std::string("END outcome=") + (consent ? "DENIED_OR_TIMEOUT" : "CLOSED") +
                                " admin=192.0.2.10 mac=AA:BB:CC:DD:EE:01 name=\"\" target=" + target +
                                " duration_sec=0 rx_bytes=0 tx_bytes=3");
    }
}

TEST_F(VNCProxyTest, OversizedFrameEndsTheSession) {
    FakeVNC vnc;
    vncTargetPort = vnc.port;
    openEnabled(false, R"("A")", "127.0.0.1");
    Session s(*ctl, request("mac=AA:BB:CC:DD:EE:01"));
    ASSERT_TRUE(s.handshake());
    auto ws = vnc.accept();
    ASSERT_TRUE(ws);
    // Only a header: 0x82 is a final binary frame, and 0xFF sets the mask bit and announces an
    // eight-byte length. That length is 0x01000001, or 16777217 bytes, one more than 16 MiB; the
    // last four bytes are the mask. No payload follows, so the relay has to give up on the length
    // alone.
    std::string head = {char(0x82), char(0xFF), 0, 0, 0, 0, 0x01, 0, 0, 0x01, 1, 2, 3, 4};
    sendAll(s.browser, head);
    EXPECT_EQ(recvN(*ws, 1), "");
    auto f = s.frame();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->opcode, kWSOpClose);
    s.join();
    ws->close();
    waitSessionsEnded();
    // The 19 characters include the space after CLOSED, so a longer outcome with the same
    // beginning would not match.
    EXPECT_EQ(audit().back().substr(0, 19), "END outcome=CLOSED ");
}

// Unlike the other tests, this one doesn't wait after Stop: the count must be zero and the END
// line written by the time it returns.
TEST_F(VNCProxyTest, StopEndsOpenSessionsAndWaitsForTheirRecords) {
    FakeVNC vnc;
    vncTargetPort = vnc.port;
    openEnabled(true, R"("A")", "127.0.0.1");
    Session s(*ctl, request("mac=AA:BB:CC:DD:EE:01"));
    ASSERT_TRUE(s.handshake());
    auto ws = vnc.accept();
    ASSERT_TRUE(ws);
    // Something has to come from the workstation here. Consent is required, and with no bytes
    // received the outcome would not be CLOSED.
    sendAll(*ws, "RFB 003.008\n");
    auto f = s.frame();
    ASSERT_TRUE(f.ok()) << f.error().text();
    // The handler has returned: the open session holds no thread of its own.
    s.join();
    EXPECT_EQ(ctl->assistance().openSessions(), 1u);
    sendAll(s.browser, clientFrame(0x82, "still relayed"));
    EXPECT_EQ(recvN(*ws, 13), "still relayed");

    ctl->assistance().Stop();
    EXPECT_EQ(ctl->assistance().openSessions(), 0u);
    auto lines = audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 19), "END outcome=CLOSED ");
    EXPECT_NE(lines[1].find(" rx_bytes=12 tx_bytes=13"), std::string::npos) << lines[1];
    // The close frame was sent during Stop and is still waiting in the browser's socket.
    f = s.frame();
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->opcode, kWSOpClose);
    EXPECT_EQ(recvN(*ws, 1), "");
    ws->close();
}

TEST_F(VNCProxyTest, StopIsNotHeldByABrowserThatStoppedReading) {
    FakeVNC vnc;
    vncTargetPort = vnc.port;
    openEnabled(false, R"("A")", "127.0.0.1");
    Session s(*ctl, request("mac=AA:BB:CC:DD:EE:01"));
    ASSERT_TRUE(s.handshake());
    auto ws = vnc.accept();
    ASSERT_TRUE(ws);
    s.join();
    // The workstation floods; the browser reads nothing, so the relay's
    // frame write and then its close frame stay stuck.
    std::thread flood([&ws] {
        // Sends 64 KiB at a time until a send fails, which ends the thread.
        std::string block(1 << 16, 'x');
        while (ws->sendAll(block)) {
        }
    });
    // Time for the socket buffers on the way to the browser to fill up, so that the relay's write
    // is really stuck when Stop is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Stop gives up on the close frame after a while; without that it
    // would return at its own limit with the session still open.
    ctl->assistance().Stop();
    EXPECT_EQ(ctl->assistance().openSessions(), 0u);
    boost::system::error_code ignored;
    // Makes a send that is still blocked fail, so the join below can return. The socket is closed
    // only after the join, because the thread uses it until then.
    ws->socket().shutdown(velmio::loopback::tcp::socket::shutdown_both, ignored);
    flood.join();
    ws->close();
    EXPECT_EQ(audit().back().substr(0, 19), "END outcome=CLOSED ");
}
