#include "osimage/usb_conf.hpp"

#include "platform/goformat.hpp"
#include "platform/utf8.hpp"
#include "store/kiosk_keys.hpp"
#include "store/normalize.hpp"

#include <fmt/format.h>

#include <map>

namespace velmio {

std::string usbConfText(const KioskProfile& g, const ServerSettings& settings, const USBConfRequest& req) {
    const std::string server = trimmed(req.serverIP);
    std::string defaultServer = g.DefaultServer;
    std::string defaultDomain = g.DefaultDomain;
    std::string gateway = trimmed(g.RDGateway);
    if (!server.empty()) {
        if (auto it = settings.AdapterOverrides.find(server); it != settings.AdapterOverrides.end()) {
            auto take = [](std::string& target, const std::string& value) {
                if (std::string v = trimmed(value); !v.empty()) target = std::move(v);
            };
            take(defaultServer, it->second.DefaultServer);
            take(defaultDomain, it->second.DefaultDomain);
            take(gateway, it->second.RDGateway);
        }
    }
    const std::string vncPassword = trimmed(g.VNCPassword);
    const bool vnc = g.EnableVNC && !vncPassword.empty();

    // Every key of the plain file by name; written below in the file's order.
    std::map<std::string_view, std::string> v;
    auto flag = [&v](std::string_view key, bool b) { v[key] = goBool(b); };
    v["language"] = NormalizeLanguage(req.language);
    v["keyboard_layout"] = NormalizeKeyboardLayout(req.keyboard);
    flag("allow_user_lang_change", g.AllowUserLangChange);
    flag("allow_user_server_change", g.AllowUserServerChange);
    flag("allow_user_domain_change", g.AllowUserDomainChange);
    flag("allow_user_net_change", g.AllowUserNetChange);
    flag("allow_user_bt_change", g.AllowUserBtChange);
    flag("allow_user_audio_change", g.AllowUserAudioChange);
    flag("allow_user_mic_change", g.AllowUserMicChange);
    flag("allow_user_display_change", g.AllowUserDisplayChange);
    v["title"] = g.Title;
    v["subtitle"] = g.Subtitle;
    v["default_server"] = defaultServer;
    v["default_domain"] = defaultDomain;
    v["rd_gateway"] = gateway;
    v["default_user"] = g.DefaultUser;
    flag("clear_all_on_disconnect", g.ClearAllOnDisconnect);
    flag("enable_usb_drives", g.EnableUSBDrives);
    flag("enable_printers", g.EnablePrinters);
    flag("enable_smartcard", g.EnableSmartcard);
    flag("enable_webcam", g.EnableWebcam);
    flag("enable_audio", g.EnableAudio);
    flag("enable_microphone", g.EnableMicrophone);
    flag("enable_vnc", vnc);
    v["vnc_password"] = vncPassword;
    flag("vnc_require_consent", g.VNCRequireConsent);
    v["extra_freerdp_args"] = g.ExtraFreeRDPArgs;

    std::string out;
    // Values come from the console and from workstations' reports: a line
    // break in one must not add a line of its own to the file.
    auto line = [&out](std::string_view key, std::string_view value) {
        out += fmt::format("{} = {}\n", key, singleLine(value));
    };
    out += "# Velmio OS \u2014 USB Configuration (copy to root of USB drive)\n";
    out += "[kiosk]\n";
    if (!server.empty()) line("mgmt_server", fmt::format("http://{}:{}", server, req.httpPort));
    for (std::string_view key : kKioskConfKeys) {
        // Without VNC the password stays off the stick.
        if (key == "vnc_password" && !vnc) continue;
        line(key, v[key]);
    }
    return out;
}

}  // namespace velmio
