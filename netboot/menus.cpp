/*
 * Generates the boot text for network-booting workstations: GRUB and PXELINUX menus, the PXELINUX
 * greeting and the kernel command lines. Both menu generators take the same inputs, get their
 * three command lines from cmdlinesFor and always list live, nomodeset and install in that order;
 * the requested mode changes only the default entry and the waiting time. In the other direction,
 * ExtractMACFromVirtualBootPath recovers the workstation's MAC from the config path it asks for.
 */
#include "netboot/menus.hpp"

#include "platform/utf8.hpp"
#include "store/normalize.hpp"

#include <fmt/format.h>

namespace velmio {
namespace {

struct MenuTitles {
    const char* live;
    const char* nomodeset;
    const char* install;
};

// Picks the GRUB entry titles by normalized language, with Italian as the fallback for any code
// not listed. The texts stay in plain ASCII, without accents or umlauts, and must not contain a
// double quote, since GenerateGRUBConfig puts them between quotes unescaped.
MenuTitles titlesFor(const std::string& language) {
    const std::string lang = NormalizeLanguage(language);
    if (lang == "fr")
        return {"Demarrer Velmio OS via Reseau (RAM)",
                "Demarrer Velmio OS via Reseau (Compatibilite Video - nomodeset)",
                "Installer Velmio OS sur Disque Interne (PXE)"};
    if (lang == "pt")
        return {"Iniciar Velmio OS por Rede (RAM)", "Iniciar Velmio OS por Rede (Modo Video Seguro - nomodeset)",
                "Instalar Velmio OS no Disco Interno (PXE)"};
    if (lang == "de")
        return {"Velmio OS ueber Netzwerk starten (RAM)",
                "Velmio OS ueber Netzwerk starten (Sicherer Grafikmodus - nomodeset)",
                "Velmio OS auf interner Festplatte installieren (PXE)"};
    if (lang == "en")
        return {"Start Velmio OS via Network (RAM)", "Start Velmio OS via Network (Safe Video - nomodeset)",
                "Install Velmio OS to Internal Disk (via PXE)"};
    if (lang == "es")
        return {"Iniciar Velmio OS por Red (RAM)", "Iniciar Velmio OS por Red (Modo Video Seguro - nomodeset)",
                "Instalar Velmio OS en Disco Interno (PXE)"};
    return {"Avvia Velmio OS da Rete (RAM)", "Avvia Velmio OS da Rete (Compatibilita Video - nomodeset)",
            "Installa Velmio OS su Disco Interno (da Rete PXE)"};
}

// Covers the same languages as titlesFor, with the same Italian fallback; a language added to one
// needs adding to the other, or the greeting and the menu will differ.
const char* bootMessageFor(const std::string& language) {
    const std::string lang = NormalizeLanguage(language);
    if (lang == "en") return "Starting Velmio OS via Network...";
    if (lang == "de") return "Velmio OS Netzwerkstart laeuft...";
    if (lang == "fr") return "Demarrage Velmio OS via Reseau...";
    if (lang == "es") return "Iniciando Velmio OS por Red...";
    if (lang == "pt") return "Iniciando Velmio OS por Rede...";
    return "Avvio Velmio OS da Rete in corso...";
}

struct ThreeCmdlines {
    std::string live, nomodeset, install;
};

// Builds all three variants whatever in.mode says, because each menu offers every entry even when
// it starts one by default.
ThreeCmdlines cmdlinesFor(const BootMenuInputs& in) {
    return {buildKernelCmdline(in.host, in.port, in.transferProtocol, "live", in.language, in.keyboard),
            buildKernelCmdline(in.host, in.port, in.transferProtocol, "nomodeset", in.language, in.keyboard),
            buildKernelCmdline(in.host, in.port, in.transferProtocol, "install", in.language, in.keyboard)};
}

}  // namespace

std::string buildKernelCmdline(const std::string& host, int64_t port, const std::string& transferProtocol,
                               const std::string& mode, const std::string& language,
                               const std::string& keyboard) {
    // Anything but the exact "tftp" fetches the root image over HTTP on the given port; the TFTP
    // URL carries no port. The management address below stays HTTP in both cases.
    const std::string fetch = transferProtocol == "tftp"
                                  ? fmt::format("tftp://{}/live/filesystem.squashfs", host)
                                  : fmt::format("http://{}:{}/live/filesystem.squashfs", host, port);
    const std::string mgmt = fmt::format("http://{}:{}", host, port);
    // Normalized once here so that the locale and rdp.lang are derived from the same code.
    const std::string lang = NormalizeLanguage(language);
    const std::string kbd = NormalizeKeyboardLayout(keyboard);
    std::string line = fmt::format(
        "boot=live components ip=dhcp ethdevice-timeout=5 fetch={} rdp.mgmt={} noeject locales={} "
        "keyboard-layouts={} rdp.lang={} rdp.kbd={} timezone=Europe/Rome",
        fetch, mgmt, LocaleForLanguage(lang), kbd, lang, kbd);
    // Any other mode, "live" and "menu" included, takes the last branch. Each suffix starts with a
    // space because it is appended straight to the common options.
    if (mode == "install")
        line += " loglevel=3 rdp.install=1";
    else if (mode == "nomodeset")
        line += " quiet splash plymouth.ignore-serial-consoles vt.global_cursor_default=0 nomodeset";
    else
        line += " quiet splash plymouth.ignore-serial-consoles vt.global_cursor_default=0 loglevel=3";
    return line;
}

std::string GeneratePXEBootMessage(const std::string& language) {
    // PXELINUX clears the screen on a form feed, so the message starts on an empty display.
    std::string out = "\x0c\r\n  ";
    out += bootMessageFor(language);
    out += "\r\n\r\n";
    return out;
}

std::string GenerateGRUBConfig(const BootMenuInputs& in) {
    // The default is a zero-based index into the entries written below: live 0, nomodeset 1,
    // install 2. Reordering the entries means changing these numbers too. GRUB counts the timeout
    // in seconds.
    int def = 0, timeout = 1;
    if (in.mode == "menu") {
        def = 0;
        timeout = 6;
    } else if (in.mode == "install") {
        def = 2;
    } else if (in.mode == "nomodeset") {
        def = 1;
    }
    // GRUB's HTTP device always talks to port 80, so it is only usable while
    // the boot HTTP service listens there too.
    const std::string prefix = (in.transferProtocol != "tftp" && in.http80) ? fmt::format("(http,{})", in.host)
                                                                             : fmt::format("(tftp,{})", in.host);
    const ThreeCmdlines cl = cmdlinesFor(in);
    const MenuTitles t = titlesFor(in.language);

    std::string out;
    out += fmt::format("set default={}\nset timeout={}\n\n", def, timeout);
    out += "insmod all_video\ninsmod gfxterm\ninsmod font\n\n";
    out += "set gfxmode=1024x768x32,auto\nset gfxpayload=keep\n\n";
    out += "set menu_color_normal=white/black\nset menu_color_highlight=black/light-cyan\n\n";
    auto entry = [&](const char* title, const std::string& cmdline, bool gfxpayload) {
        // Doubled braces are fmt's escape for a single one; the closing brace further down is
        // appended without formatting and so is written once.
        out += fmt::format("menuentry \"{}\" {{\n", title);
        if (gfxpayload) out += "    set gfxpayload=keep\n";
        out += fmt::format("    linux {}/boot/vmlinuz {}\n", prefix, cmdline);
        out += fmt::format("    initrd {}/boot/initrd.img\n", prefix);
        out += "}\n";
    };
    entry(t.live, cl.live, true);
    out += "\n";
    entry(t.nomodeset, cl.nomodeset, true);
    out += "\n";
    entry(t.install, cl.install, false);
    return out;
}

std::string GeneratePXELinuxConfig(const BootMenuInputs& in) {
    const char* label = "live";
    // PXELINUX counts TIMEOUT in tenths of a second, so the menu's 60 is the same six seconds that
    // GRUB gets as 6, and the 1 used otherwise is a tenth of a second.
    int prompt = 0, timeout = 1;
    if (in.mode == "menu") {
        prompt = 1;
        timeout = 60;
    } else if (in.mode == "install") {
        label = "install";
    } else if (in.mode == "nomodeset") {
        label = "nomodeset";
    }
    std::string kernel = "/boot/vmlinuz", initrd = "/boot/initrd.img";
    // Unlike GRUB, the URLs here name the port, so http80 plays no part. For TFTP the bare paths
    // are left to the server PXELINUX was loaded from.
    if (in.transferProtocol != "tftp") {
        kernel = fmt::format("http://{}:{}/boot/vmlinuz", in.host, in.port);
        initrd = fmt::format("http://{}:{}/boot/initrd.img", in.host, in.port);
    }
    const ThreeCmdlines cl = cmdlinesFor(in);

    std::string out = fmt::format("DISPLAY boot.msg\nDEFAULT {}\nPROMPT {}\nTIMEOUT {}\n\n", label, prompt, timeout);
    auto entry = [&](const char* name, const std::string& cmdline) {
        // IPAPPEND 2 makes PXELINUX add a BOOTIF= option with the boot card's MAC to the kernel
        // command line. The label names must match the values DEFAULT can take above.
        out += fmt::format("LABEL {}\n    KERNEL {}\n    INITRD {}\n    APPEND {}\n    IPAPPEND 2\n", name, kernel,
                           initrd, cmdline);
    };
    entry("live", cl.live);
    out += "\n";
    entry("nomodeset", cl.nomodeset);
    out += "\n";
    entry("install", cl.install);
    return out;
}

std::string ExtractMACFromVirtualBootPath(std::string_view path) {
    // Lowercasing first lets the prefixes and the suffix match in any letter case;
    // "pxelinux.cfg/01-AA-BB-CC-DD-EE-FF" hands "aa-bb-cc-dd-ee-ff" to NormalizeMAC.
    const std::string p = unicodeLower(path);
    constexpr std::string_view pxePrefix = "pxelinux.cfg/01-";
    constexpr std::string_view grubPrefix = "grub/mac-";
    constexpr std::string_view grubSuffix = ".cfg";
    if (p.starts_with(pxePrefix)) return NormalizeMAC(std::string_view(p).substr(pxePrefix.size()));
    // The size test keeps the length subtraction from wrapping. "grub/mac-.cfg" has exactly the
    // minimum of 9 + 4 = 13 characters and passes an empty text to NormalizeMAC.
    if (p.starts_with(grubPrefix) && p.ends_with(grubSuffix) && p.size() >= grubPrefix.size() + grubSuffix.size())
        return NormalizeMAC(
            std::string_view(p).substr(grubPrefix.size(), p.size() - grubPrefix.size() - grubSuffix.size()));
    return {};
}

}  // namespace velmio
