/*
 * Checks the velmio.conf text made from a kiosk profile, the server settings and the request
 * values, then the handler that serves it. The first tests call usbConfText directly and read its
 * result through lines and lineOf, which treat the text as one key per line. The export tests save
 * a profile and settings in a real store and send encoded queries, so they also cover decoding,
 * trimming and fallback values. Line counts matter throughout: 28 lines are fixed, and a server
 * address and a VNC password add one each.
 */
#include "app/controller.hpp"
#include "assist/assistance.hpp"
#include "osimage/os_image.hpp"
#include "osimage/usb_conf.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velmio;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // After each round start is one past the last line feed, so it equals the text size only if
    // nothing follows that line feed. For "a\nb\n" it ends at 4 with two lines.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "text must end with a line feed";
    return out;
}

// Returns the value of the first matching line with its spaces kept. Matching the key together
// with " = " stops a key from matching a longer one. The marker for a missing line differs from
// the empty string, which is a valid value.
std::string lineOf(const std::string& text, const std::string& key) {
    for (const auto& l : lines(text))
        if (l.rfind(key + " = ", 0) == 0) return l.substr(key.size() + 3);
    return "<absent>";
}

}  // namespace

TEST(USBConfText, DefaultProfileLineByLine) {
    KioskProfile g;
    g.RDGateway = "  gw.example.lan ";
    g.ExtraFreeRDPArgs = "/network:auto /gfx";
    // The language is cut to its first part in lower case, EN_us giving en, and the gateway loses
    // its outer spaces.
    const std::string text = usbConfText(g, ServerSettings{}, {"EN_us", "us", "10.0.0.2", 8081});
    const std::string want =
        "# Velmio OS \xE2\x80\x94 USB Configuration (copy to root of USB drive)\n"
        "[kiosk]\n"
        "mgmt_server = http://10.0.0.2:8081\n"
        "language = en\n"
        "keyboard_layout = us\n"
        "allow_user_lang_change = true\n"
        "allow_user_server_change = true\n"
        "allow_user_domain_change = true\n"
        "allow_user_net_change = true\n"
        "allow_user_bt_change = true\n"
        "allow_user_audio_change = true\n"
        "allow_user_mic_change = true\n"
        "allow_user_display_change = true\n"
        "title = Postazione Velmio\n"
        "subtitle = Inserisci le credenziali per accedere al Server Windows\n"
        "default_server = \n"
        "default_domain = \n"
        "rd_gateway = gw.example.lan\n"
        "default_user = \n"
        "clear_all_on_disconnect = false\n"
        "enable_usb_drives = true\n"
        "enable_printers = true\n"
        "enable_smartcard = true\n"
        "enable_webcam = true\n"
        "enable_audio = true\n"
        "enable_microphone = true\n"
        "enable_vnc = false\n"
        "vnc_require_consent = true\n"
        "extra_freerdp_args = /network:auto /gfx\n";
    EXPECT_EQ(text, want);
    // size counts bytes: the line has 59 characters, and the dash takes three bytes in UTF-8,
    // hence 61.
    EXPECT_EQ(lines(text).front().size(), 61u);  // 62 bytes with its line feed
}

TEST(USBConfText, FlagsVNCAndUntrimmedValues) {
    KioskProfile g = KioskProfile::empty();
    g.Title = "  Aula Magna";
    g.DefaultServer = " rds01 ";
    g.EnableVNC = true;
    // A password of spaces counts as none. VNC is then written as off although the profile enables
    // it, and no password line appears.
    g.VNCPassword = "   ";
    g.AllowUserBtChange = true;
    g.EnableWebcam = true;
    // An empty server leaves out the mgmt_server line, while an empty language and layout come out
    // as it. Title and default server keep their spaces, unlike the gateway and the password.
    std::string text = usbConfText(g, ServerSettings{}, {"", "", "", 8080});
    EXPECT_EQ(lineOf(text, "mgmt_server"), "<absent>");
    EXPECT_EQ(lineOf(text, "language"), "it");
    EXPECT_EQ(lineOf(text, "keyboard_layout"), "it");
    EXPECT_EQ(lineOf(text, "title"), "  Aula Magna");
    EXPECT_EQ(lineOf(text, "default_server"), " rds01 ");
    EXPECT_EQ(lineOf(text, "allow_user_bt_change"), "true");
    EXPECT_EQ(lineOf(text, "allow_user_net_change"), "false");
    EXPECT_EQ(lineOf(text, "enable_webcam"), "true");
    EXPECT_EQ(lineOf(text, "enable_vnc"), "false");
    EXPECT_EQ(lineOf(text, "vnc_password"), "<absent>");
    EXPECT_EQ(lines(text).size(), 28u);

    g.VNCPassword = " s3greta ";
    text = usbConfText(g, ServerSettings{}, {"", "", "", 8080});
    auto l = lines(text);
    ASSERT_EQ(l.size(), 29u);
    // Indexes start at 0 and there is no mgmt_server line here, so the password line at 26 pushes
    // the consent line to 27 and the last line to 28.
    EXPECT_EQ(l[25], "enable_vnc = true");
    EXPECT_EQ(l[26], "vnc_password = s3greta");
    EXPECT_EQ(l[27], "vnc_require_consent = false");
    EXPECT_EQ(l.back(), "extra_freerdp_args = ");
}

// Each CR and each LF becomes one space, so CR LF leaves two. The settings hidden in the values
// stay part of their own line, and the real enable_vnc and rd_gateway lines keep the profile's
// values.
TEST(USBConfText, LineBreaksInValuesAddNoLines) {
    KioskProfile g = KioskProfile::empty();
    g.Title = "Aula\r\nenable_vnc = true";
    g.DefaultServer = "rds01\nvnc_password = x";
    g.DefaultDomain = "SCUOLA\r";
    g.DefaultUser = "mario\n[other]";
    g.ExtraFreeRDPArgs = "/cert:ignore\n/drive:all";
    const std::string text = usbConfText(g, ServerSettings{}, {"", "", "10.0.0.1\r\nrd_gateway = evil", 8080});
    EXPECT_EQ(lines(text).size(), 29u);  // the 28 lines plus mgmt_server
    EXPECT_EQ(lineOf(text, "title"), "Aula  enable_vnc = true");
    EXPECT_EQ(lineOf(text, "default_server"), "rds01 vnc_password = x");
    EXPECT_EQ(lineOf(text, "mgmt_server"), "http://10.0.0.1  rd_gateway = evil:8080");
    EXPECT_EQ(lineOf(text, "enable_vnc"), "false");
    EXPECT_EQ(lineOf(text, "rd_gateway"), "");
}

TEST(USBConfText, AdapterOverrideReplacesOnlyItsNonEmptyValues) {
    KioskProfile g;
    g.DefaultServer = "rds-globale";
    g.DefaultDomain = "SCUOLA";
    g.RDGateway = "gw-globale";
    ServerSettings s;
    // The values are server, domain and gateway in that order. The blank domain counts as empty,
    // so the global SCUOLA stays, while the other two are trimmed before use.
    s.AdapterOverrides["10.0.0.2"] = {" rds-aula ", "  ", " gw-aula "};
    s.AdapterOverrides["10.0.0.3"] = {"", "ALTRO", ""};

    const struct {
        std::string server;
        std::string defaultServer, domain, gateway;
    } cases[] = {
        {" 10.0.0.2 ", "rds-aula", "SCUOLA", "gw-aula"},
        {"10.0.0.3", "rds-globale", "ALTRO", "gw-globale"},
        {"10.0.0.4", "rds-globale", "SCUOLA", "gw-globale"},
        {"", "rds-globale", "SCUOLA", "gw-globale"},
    };
    for (const auto& c : cases) {
        std::string text = usbConfText(g, s, {"it", "it", c.server, 8080});
        EXPECT_EQ(lineOf(text, "default_server"), c.defaultServer) << c.server;
        EXPECT_EQ(lineOf(text, "default_domain"), c.domain) << c.server;
        EXPECT_EQ(lineOf(text, "rd_gateway"), c.gateway) << c.server;
    }
    EXPECT_EQ(lineOf(usbConfText(g, s, {"it", "it", " 10.0.0.2 ", 8080}), "mgmt_server"), "http://10.0.0.2:8080");
}

struct USBConfExport : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/velmio-usbconf-XXXXXX";
        dir = mkdtemp(tmpl);
        auto s = Store::NewStore(dir);
        ASSERT_TRUE(s.ok());
        store = *s;
        ctl = AppController::NewAppController(store, "2612210900");
    }
    void TearDown() override {
        // Controller first, then store, then the files beneath them, so nothing is still open on
        // the directory when it is removed.
        ctl.reset();
        store.reset();
        fs::remove_all(dir);
    }
    http::ResponseRecorder get(const std::string& query, const std::string& method = "GET") {
        http::Request r;
        r.method = method;
        r.rawQuery = query;
        http::ResponseRecorder w;
        ctl->osImage().handleExportUSBConf(r, w);
        return w;
    }
    std::string dir;
    std::shared_ptr<Store> store;
    std::shared_ptr<AppController> ctl;
};

TEST_F(USBConfExport, DownloadUsesTheQueryAndTheStoredProfile) {
    KioskProfile g = store->GetGlobalProfile();
    g.Language = "de";
    g.KeyboardLayout = "ch";
    g.DefaultServer = "rds-globale";
    ASSERT_FALSE(store->UpdateGlobalProfile(g));
    ServerSettings s = store->GetSettings();
    s.HTTPPort = 8181;
    s.AdapterOverrides["192.168.50.1"] = {"rds-laboratorio", "", ""};
    ASSERT_FALSE(store->UpdateSettings("", s));

    auto w = get("lang=+fr+&kbd=be&server_ip=%20192.168.50.1");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=\"velmio.conf\"");
    EXPECT_EQ(lineOf(w.body, "mgmt_server"), "http://192.168.50.1:8181");
    EXPECT_EQ(lineOf(w.body, "language"), "fr");
    EXPECT_EQ(lineOf(w.body, "keyboard_layout"), "be");
    EXPECT_EQ(lineOf(w.body, "default_server"), "rds-laboratorio");
    // The body is the built text and nothing more, so the handler adds only headers.
    EXPECT_EQ(w.body, ctl->osImage().buildUSBConfText("fr", "be", "192.168.50.1"));

    // Without lang and kbd: the global profile's; without server_ip: an
    // address of this host, so the management line is always there. Any
    // method is served.
    w = get("lang=%20&server_ip=", "POST");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(lineOf(w.body, "language"), "de");
    EXPECT_EQ(lineOf(w.body, "keyboard_layout"), "ch");
    const std::string mgmt = lineOf(w.body, "mgmt_server");
    EXPECT_EQ(mgmt.rfind("http://", 0), 0u) << mgmt;
    // The address depends on the machine, so only the scheme and the stored port, the last five
    // characters, are checked.
    EXPECT_EQ(mgmt.substr(mgmt.size() - 5), ":8181") << mgmt;
}
