/*
 * Drives the thin-client HTTP handlers of BootService with hand-built requests, then checks the
 * response, the stored client record and the event lines. config() and post() build a request and
 * hand it to call(), which invokes the handler through a member pointer; the wrong-method checks
 * go through the PXE mux instead. Afterwards client() and newEvents() read the store that the
 * handlers wrote to. Requests in one test share that store, so their order matters. The final test
 * needs no controller and calls requestLocalIP directly.
 */
#include "controller_fixture.hpp"
#include "netboot/client_request.hpp"
#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace velmio;
using velmio::testing::ControllerTest;

namespace {

namespace bj = boost::json;

class ClientAPITest : public ControllerTest {
protected:
    using Method = void (BootService::*)(http::Request&, http::ResponseWriter&);

    // Bypasses the mux, so neither routing nor the target's path selects the handler; m alone
    // does. The request is taken by value because handlers want a mutable reference.
    http::ResponseRecorder call(Method m, http::Request r) {
        http::ResponseRecorder w;
        (app->boot().*m)(r, w);
        return w;
    }
    // The query goes into the target as it is, so callers percent-encode it themselves. The peer
    // is the address expected in the record when the query reports no usable ip.
    http::ResponseRecorder config(const std::string& query, const std::string& peer = "192.0.2.10") {
        return call(&BootService::handleClientConfigAPI, request("GET", "/api/v1/client-config?" + query, peer));
    }
    http::ResponseRecorder post(Method m, const std::string& path, const std::string& body) {
        auto r = request("POST", path);
        r.setBody(body);
        return call(m, std::move(r));
    }

    // Uses EXPECT because ASSERT cannot return from a non-void function. A body that is not an
    // object gives an empty one, so the caller's size checks fail too.
    static bj::object parsed(const http::ResponseRecorder& w) {
        bj::value v;
        std::string err;
        EXPECT_TRUE(json::parse(w.body, v, err)) << w.body;
        return v.is_object() ? v.get_object() : bj::object{};
    }

    // Changes a copy of the global profile and writes it back; UpdateGlobalProfile yields a false
    // value on success. The baseline then moves to the current log size, so newEvents() leaves out
    // everything logged up to and including the update.
    void setGlobal(auto change) {
        KioskProfile p = store->GetGlobalProfile();
        change(p);
        ASSERT_FALSE(store->UpdateGlobalProfile(p));
        baseEvents = store->GetEvents().size();
    }

    // The spelling under which records are keyed: upper case with colons. Requests use other
    // spellings on purpose, such as aa-bb-cc-00-11-22, and must reach this same record.
    static constexpr const char* kMAC = "AA:BB:CC:00:11:22";
};

TEST_F(ClientAPITest, BootDeliveryCountsAndLogsOnce) {
    // The version decodes to " 2.4 " with a space on both sides, and the record must hold it
    // trimmed as "2.4".
    auto w = config("mac=aa-bb-cc-00-11-22&boot=1&ver=%202.4%20&hostname=aula-1");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(w.body.ends_with("}\n"));
    bj::object o = parsed(w);
    EXPECT_EQ(o.size(), 3u);
    EXPECT_EQ(o.at("ok"), true);
    EXPECT_EQ(o.at("config").as_object().size(), 30u);
    EXPECT_EQ(o.at("revision").as_string().size(), 16u);
    // Keys in ascending order, as written.
    EXPECT_TRUE(w.body.starts_with("{\"config\":{\"allow_user_audio_change\":")) << w.body;

    ClientRecord c = client(kMAC);
    EXPECT_EQ(c.LastIP, "192.0.2.10");
    EXPECT_EQ(c.BootCount, 1);
    EXPECT_EQ(c.LastVersion, "2.4");
    EXPECT_EQ(c.Hostname, "aula-1");
    // With no default server configured, the line carries "(maschera libera)" where the server
    // name would stand.
    EXPECT_EQ(newEvents(), std::vector<std::string>{"Configurazione consegnata al PC AA:BB:CC:00:11:22 "
                                                    "(192.0.2.10) -> Server RDP: (maschera libera) [it/it]"});

    // Only exactly "1" is a boot; an unusable MAC records and logs nothing.
    for (const char* q : {"mac=aa-bb-cc-00-11-22&boot=true", "mac=aa-bb-cc-00-11-22&boot=01",
                          "mac=aa-bb-cc-00-11-22", "mac=zz&boot=1", "boot=1"}) {
        EXPECT_EQ(config(q).code, 200) << q;
    }
    // Five more requests leave the count at 1. The single client record shows that neither mac=zz
    // nor the missing MAC created an entry of its own.
    EXPECT_EQ(client(kMAC).BootCount, 1);
    EXPECT_EQ(newEvents().size(), 1u);
    EXPECT_EQ(store->Snapshot().Clients.size(), 1u);
}

TEST_F(ClientAPITest, DeliveryLineNamesServerAndLocale) {
    setGlobal([](KioskProfile& p) {
        p.DefaultServer = "rds.scuola.local";
        p.Language = "de";
        p.KeyboardLayout = "ch";
    });
    ASSERT_EQ(config("mac=AA:BB:CC:00:11:22&boot=1&ip=10.9.8.7").code, 200);
    EXPECT_EQ(newEvents(), std::vector<std::string>{"Configurazione consegnata al PC AA:BB:CC:00:11:22 "
                                                    "(10.9.8.7) -> Server RDP: rds.scuola.local [de/ch]"});
}

TEST_F(ClientAPITest, ReportedAddressMustBeIPv4) {
    struct Case {
        const char* ip;
        const char* stored;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        {"%2010.0.0.6%20", "10.0.0.6"},
        {"", "192.0.2.10"},
        {"%20", "192.0.2.10"},
        {"evil.example.org", "192.0.2.10"},
        {"10.0.0.7:5901", "192.0.2.10"},
        {"10.0.0.300", "192.0.2.10"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(config(std::string("mac=AA:BB:CC:00:11:22&ip=") + c.ip).code, 200);
        EXPECT_EQ(client(kMAC).LastIP, c.stored) << c.ip;
    }
}

// Absent and empty differ here: without the parameter the stored user stays, while an empty value
// clears it.
TEST_F(ClientAPITest, ActiveUserOnlyWhenPresent) {
    config("mac=AA:BB:CC:00:11:22&active_user=%20mario.rossi%20");
    EXPECT_EQ(client(kMAC).ActiveUser, "mario.rossi");
    config("mac=AA:BB:CC:00:11:22");
    EXPECT_EQ(client(kMAC).ActiveUser, "mario.rossi");
    config("mac=AA:BB:CC:00:11:22&active_user=");
    EXPECT_EQ(client(kMAC).ActiveUser, "");
    config("mac=AA:BB:CC:00:11:22&active_user=luca");
    // A bare key without an equals sign counts as present and empty. Storing luca first makes the
    // clearing visible, since the user was already empty before.
    config("mac=AA:BB:CC:00:11:22&active_user");
    EXPECT_EQ(client(kMAC).ActiveUser, "");
}

TEST_F(ClientAPITest, PostRoutesRefuseOtherMethodsAndBadBodies) {
    const std::pair<Method, const char*> routes[] = {
        {&BootService::handleClientLastLoginAPI, "/api/v1/client-last-login"},
        {&BootService::handleClientLocaleAPI, "/api/v1/client-locale"},
    };
    // Wrong methods are sent through the mux, as a real request would be, while the body cases
    // below call the handlers directly. Lower-case "post" gets 405 too, because method names are
    // case-sensitive.
    const http::Handler mux = app->buildPXEMux();
    for (auto [m, path] : routes) {
        for (const char* method : {"GET", "PUT", "post"}) {
            http::Request r = request(method, path);
            http::ResponseRecorder w;
            mux(r, w);
            EXPECT_EQ(w.code, 405) << path << " " << method;
            EXPECT_EQ(w.body, "{\"ok\":false}\n");
            EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
        }
        // Cut-off JSON, wrongly typed fields and a top level that is not an object all give the
        // same error text, so clients see one message for every malformed body.
        for (const char* body : {"x", "", "{\"mac\":", "{\"mac\":1}", "{\"reset\":\"yes\"}", "[1]", "\"s\""}) {
            auto w = post(m, path, body);
            EXPECT_EQ(w.code, 400) << path << " " << body;
            EXPECT_EQ(w.body, "{\"error\":\"JSON non valido\",\"ok\":false}\n") << path << " " << body;
        }
        // Valid JSON of more than 200,000 bytes. Only the status is checked, which leaves open
        // which error text it gets.
        auto big = post(m, path, "{\"mac\":\"" + std::string(200000, 'a') + "\"}");
        EXPECT_EQ(big.code, 400);
        // Well-formed JSON with an unusable MAC has its own message, distinct from the one for
        // malformed bodies.
        auto bad = post(m, path, "{\"mac\":\"nope\",\"server\":\"s\"}");
        EXPECT_EQ(bad.code, 400);
        EXPECT_EQ(bad.body, "{\"error\":\"indirizzo MAC non valido\",\"ok\":false}\n");
    }
    // Checked once after both routes: no refused request may leave an event or a client record
    // behind.
    EXPECT_TRUE(newEvents().empty());
    EXPECT_TRUE(store->Snapshot().Clients.empty());
}

TEST_F(ClientAPITest, LastLoginSaveAndReset) {
    const Method m = &BootService::handleClientLastLoginAPI;
    auto w = post(m, "/api/v1/client-last-login",
                  R"({"mac":"aa:bb:cc:00:11:22","server":"rds1","domain":"SCUOLA","user":"mario","extra":[1]})");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    ClientRecord c = client(kMAC);
    EXPECT_TRUE(c.HasLastUsed);
    EXPECT_EQ(c.LastUsedServer, "rds1");

    // A blank server stores only the contact and logs nothing.
    EXPECT_EQ(post(m, "/api/v1/client-last-login", R"({"mac":"aa:bb:cc:00:11:22","server":"  "})").code, 200);
    EXPECT_EQ(post(m, "/api/v1/client-last-login", R"({"mac":"AA-BB-CC-00-11-22","reset":true})").code, 200);
    EXPECT_FALSE(client(kMAC).HasLastUsed);
    // Three posts give two lines, as the blank server adds none. The domain is sent but does not
    // appear in the line, and the unknown "extra" key does not cause a refusal.
    EXPECT_EQ(newEvents(), (std::vector<std::string>{
                               "Memorizzato ultimo accesso per AA:BB:CC:00:11:22: mario @ rds1",
                               "Azzerati dati ultimo accesso per AA:BB:CC:00:11:22 (ripristinati valori di default)",
                           }));
}

TEST_F(ClientAPITest, LocaleSavedLoggedOrLocked) {
    const Method m = &BootService::handleClientLocaleAPI;
    auto w = post(m, "/api/v1/client-locale", R"({"mac":"aa:bb:cc:00:11:22","language":"EN","keyboard_layout":"us"})");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    // The language arrives as "EN" and is stored in lower case; the event line below shows the
    // lowered form too.
    EXPECT_EQ(client(kMAC).LastLanguage, "en");
    EXPECT_EQ(post(m, "/api/v1/client-locale", R"({"mac":"aa:bb:cc:00:11:22","reset":true})").code, 200);
    EXPECT_FALSE(client(kMAC).HasLastLocale);
    // One line for two posts: resetting the locale clears the flag without logging, unlike
    // resetting the last login.
    EXPECT_EQ(newEvents(), std::vector<std::string>{"Aggiornata lingua/tastiera su AA:BB:CC:00:11:22: en / us"});

    setGlobal([](KioskProfile& p) { p.AllowUserLangChange = false; });
    auto locked = post(m, "/api/v1/client-locale", R"({"mac":"aa:bb:cc:00:11:22","language":"fr"})");
    EXPECT_EQ(locked.code, 400);
    EXPECT_EQ(locked.body, "{\"error\":\"modifica lingua/tastiera bloccata dal server per questa "
                           "postazione\",\"ok\":false}\n");
    // setGlobal() moved the baseline, so this covers just the refused change, which must not be
    // logged.
    EXPECT_TRUE(newEvents().empty());
}

// getline drops the line break and gives no extra element after a final one, so the size equals
// the number of lines. Empty lines in between are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(ClientAPITest, PlainKioskConfForUnknownWorkstation) {
    auto w = call(&BootService::handlePlainKioskConf, request("GET", "/velmio.conf"));
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(w.body.ends_with("\n"));
    auto l = lines(w.body);
    // The fixed count and the indexes below pin the order of the keys; adding or moving a key
    // means renumbering them here and in the next test.
    ASSERT_EQ(l.size(), 28u);
    EXPECT_EQ(l[0], "[kiosk]");
    EXPECT_EQ(l[1], "language = it");
    EXPECT_EQ(l[2], "keyboard_layout = it");
    EXPECT_EQ(l[3], "allow_user_lang_change = true");
    EXPECT_EQ(l[11], "title = Postazione Velmio");
    EXPECT_EQ(l[13], "default_server = ");
    EXPECT_EQ(l[24], "enable_vnc = false");
    EXPECT_EQ(l[27], "extra_freerdp_args = ");
    EXPECT_TRUE(store->Snapshot().Clients.empty());
}

TEST_F(ClientAPITest, PlainKioskConfCarriesLastLoginOnItsOwnLines) {
    // The reported user reaches the file as the default user; a line break
    // in it must not turn into lines of its own.
    ASSERT_EQ(post(&BootService::handleClientLastLoginAPI, "/api/v1/client-last-login",
                   R"({"mac":"aa:bb:cc:00:11:22","server":"rds2","user":"bob\nenable_vnc = true"})")
                  .code,
              200);
    auto w = call(&BootService::handlePlainKioskConf, request("GET", "/rdp-kiosk.conf?mac=aa-bb-cc-00-11-22"));
    auto l = lines(w.body);
    // The \n in the raw string is a JSON escape, so the parser turns it into a real line break. It
    // must come out as a space: still 28 lines, and enable_vnc at index 24 keeps its own value.
    ASSERT_EQ(l.size(), 28u);
    EXPECT_EQ(l[13], "default_server = rds2");
    EXPECT_EQ(l[16], "default_user = bob enable_vnc = true");
    EXPECT_EQ(l[24], "enable_vnc = false");
}

TEST(RequestLocalIP, OnlyRoutableIPv4) {
    struct Case {
        const char* local;
        const char* want;
    } cases[] = {
        {"192.168.1.5", "192.168.1.5"}, {"127.0.0.1", ""},        {"127.1.2.3", ""},
        {"0.0.0.0", ""},                {"::1", ""},              {"fe80::1", ""},
        {"::ffff:10.0.0.1", "10.0.0.1"}, {"", ""},
    };
    for (const auto& c : cases) {
        http::Request r;
        r.localAddr = {c.local, 8080};
        EXPECT_EQ(requestLocalIP(r), c.want) << c.local;
    }
}

}  // namespace
