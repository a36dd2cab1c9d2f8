// Generated boot menus against golden files, plus the command-line and MAC
// extraction rules. Set VELMIO_UPDATE_GOLDEN=1 to rewrite the golden files
// after an intended change (then review the diff).
#include "netboot/menus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

using namespace velmio;

namespace {

std::string goldenPath(const std::string& name) { return std::string(VELMIO_TEST_DATA) + "/menus/" + name; }

// In update mode the file is written first and then read back through the same comparison. The
// temporary stream closes at the end of its statement, so the content is on file before the read.
// Only the variable's presence is tested; even the value 0 rewrites the files. Binary mode keeps
// line endings exact.
void expectGolden(const std::string& name, const std::string& got) {
    if (std::getenv("VELMIO_UPDATE_GOLDEN")) {
        std::ofstream(goldenPath(name), std::ios::binary) << got;
    }
    std::ifstream in(goldenPath(name), std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << name;
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, want) << "golden file " << name;
}

// Host, port and keyboard are fixed, so two generated menus differ only through the four
// arguments. The keyboard stays de whatever the language.
BootMenuInputs inputs(std::string mode, std::string lang, std::string proto, bool http80) {
    BootMenuInputs in;
    in.host = "192.168.1.2";
    in.port = 8080;
    in.transferProtocol = std::move(proto);
    in.http80 = http80;
    in.mode = std::move(mode);
    in.language = std::move(lang);
    in.keyboard = "de";
    return in;
}

}  // namespace

// File names give mode, language and protocol, and here the suffix 80 marks http80. The German
// menu appears with the flag off and on, which pins its effect on GRUB over HTTP.
TEST(Menus, GoldenGRUB) {
    expectGolden("grub_menu_de_http.cfg", GenerateGRUBConfig(inputs("menu", "de", "http", false)));
    expectGolden("grub_menu_de_http80.cfg", GenerateGRUBConfig(inputs("menu", "de", "http", true)));
    expectGolden("grub_live_en_tftp80.cfg", GenerateGRUBConfig(inputs("live", "en", "tftp", true)));
    expectGolden("grub_install_it_http.cfg", GenerateGRUBConfig(inputs("install", "it", "http", false)));
    expectGolden("grub_nomodeset_fr_http.cfg", GenerateGRUBConfig(inputs("nomodeset", "fr", "http", false)));
}

TEST(Menus, GoldenPXELinux) {
    expectGolden("pxelinux_menu_de_http.cfg", GeneratePXELinuxConfig(inputs("menu", "de", "http", false)));
    expectGolden("pxelinux_live_es_tftp.cfg", GeneratePXELinuxConfig(inputs("live", "es", "tftp", true)));
    expectGolden("pxelinux_install_pt_http.cfg", GeneratePXELinuxConfig(inputs("install", "pt", "http", false)));
}

TEST(Menus, OtherModesActAsLive) {
    // Mode names are matched in exact case: LIVE and Menu are unknown words that fall back to
    // live, so Menu does not produce the menu.
    for (const char* mode : {"inherit", "", "LIVE", "Menu"}) {
        EXPECT_EQ(GenerateGRUBConfig(inputs(mode, "de", "http", true)),
                  GenerateGRUBConfig(inputs("live", "de", "http", true)))
            << mode;
        EXPECT_EQ(GeneratePXELinuxConfig(inputs(mode, "de", "http", true)),
                  GeneratePXELinuxConfig(inputs("live", "de", "http", true)))
            << mode;
    }
}

// PXELinux output must not change with http80. The effect on GRUB is not compared here but fixed
// by two files in GoldenGRUB.
TEST(Menus, PortEightyOnlyMattersToGRUBOverHTTP) {
    EXPECT_EQ(GeneratePXELinuxConfig(inputs("menu", "de", "http", true)),
              GeneratePXELinuxConfig(inputs("menu", "de", "http", false)));
    // Only the exact lower-case "tftp" selects TFTP.
    EXPECT_EQ(GenerateGRUBConfig(inputs("menu", "de", "TFTP", true)),
              GenerateGRUBConfig(inputs("menu", "de", "http", true)));
    EXPECT_EQ(GeneratePXELinuxConfig(inputs("menu", "de", "Tftp", false)),
              GeneratePXELinuxConfig(inputs("menu", "de", "http", false)));
}

// The fallback has to replace the language everywhere: menu title, locale, rdp.lang and boot
// message. The spaces around the searched parameters make sure that whole values match, so an
// unknown code such as xx cannot pass through.
TEST(Menus, UnknownLanguageIsItalian) {
    for (const char* lang : {"xx", "", "it"}) {
        std::string grub = GenerateGRUBConfig(inputs("live", lang, "http", false));
        EXPECT_NE(grub.find("menuentry \"Avvia Velmio OS da Rete (RAM)\" {\n"), std::string::npos) << lang;
        EXPECT_NE(grub.find(" locales=it_IT.UTF-8 "), std::string::npos) << lang;
        EXPECT_NE(grub.find(" rdp.lang=it "), std::string::npos) << lang;
        EXPECT_EQ(GeneratePXEBootMessage(lang), "\x0c\r\n  Avvio Velmio OS da Rete in corso...\r\n\r\n") << lang;
    }
}

// Language codes are accepted in upper case, unlike modes. The expected texts are plain ASCII,
// hence laeuft without an umlaut, and the leading form feed clears the screen in PXELinux.
TEST(Menus, BootMessage) {
    EXPECT_EQ(GeneratePXEBootMessage("de"), "\x0c\r\n  Velmio OS Netzwerkstart laeuft...\r\n\r\n");
    EXPECT_EQ(GeneratePXEBootMessage("EN"), "\x0c\r\n  Starting Velmio OS via Network...\r\n\r\n");
    EXPECT_EQ(GeneratePXEBootMessage("pt"), "\x0c\r\n  Iniciando Velmio OS por Rede...\r\n\r\n");
}

TEST(Menus, KernelCmdline) {
    // With TFTP the fetch address has no port, while the management address stays on HTTP with
    // port 8080. The keyboard US is lowered to us, and install mode takes loglevel=3 in place of
    // the quiet splash options.
    EXPECT_EQ(buildKernelCmdline("10.0.0.1", 8080, "tftp", "install", "fr", "US"),
              "boot=live components ip=dhcp ethdevice-timeout=5 fetch=tftp://10.0.0.1/live/filesystem.squashfs "
              "rdp.mgmt=http://10.0.0.1:8080 noeject locales=fr_FR.UTF-8 keyboard-layouts=us rdp.lang=fr "
              "rdp.kbd=us timezone=Europe/Rome loglevel=3 rdp.install=1");
    // Over HTTP the port appears in both addresses. The unknown layout us-intl becomes it, not a
    // layout derived from the language en, and nomodeset is added after the usual splash options.
    EXPECT_EQ(buildKernelCmdline("10.0.0.1", 81, "http", "nomodeset", "en", "us-intl"),
              "boot=live components ip=dhcp ethdevice-timeout=5 fetch=http://10.0.0.1:81/live/filesystem.squashfs "
              "rdp.mgmt=http://10.0.0.1:81 noeject locales=en_US.UTF-8 keyboard-layouts=it rdp.lang=en "
              "rdp.kbd=it timezone=Europe/Rome quiet splash plymouth.ignore-serial-consoles "
              "vt.global_cursor_default=0 nomodeset");
}

// Prefixes match in any case, and the result is upper case with colons. The GRUB form needs its
// .cfg ending. An empty result stands for no usable MAC, which includes the all-zero and broadcast
// addresses as well as names without one, such as the hexadecimal IP form C0A80102.
TEST(Menus, ExtractMACFromVirtualBootPath) {
    struct Case {
        const char* path;
        const char* mac;
    } cases[] = {
        {"pxelinux.cfg/01-AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:FF"},
        {"PXELINUX.CFG/01-aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
        {"grub/mac-aa:bb:cc:dd:ee:ff.cfg", "AA:BB:CC:DD:EE:FF"},
        {"GRUB/MAC-52:54:00:77:00:10.CFG", "52:54:00:77:00:10"},
        {"grub/mac-aa:bb:cc:dd:ee:ff", ""},
        {"grub/mac-.cfg", ""},
        {"pxelinux.cfg/01-00-00-00-00-00-00", ""},
        {"pxelinux.cfg/01-ff-ff-ff-ff-ff-ff", ""},
        {"pxelinux.cfg/01-", ""},
        {"pxelinux.cfg/default", ""},
        {"pxelinux.cfg/C0A80102", ""},
        {"boot/vmlinuz", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractMACFromVirtualBootPath(c.path), c.mac) << c.path;
}
