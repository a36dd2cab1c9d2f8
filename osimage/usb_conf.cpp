#include "osimage/usb_conf.hpp"

#include "platform/goformat.hpp"
#include "platform/utf8.hpp"
#include "store/kiosk_keys.hpp"
#include "store/kiosk_plain.hpp"
#include "store/records_json.hpp"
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

    // Every key of the plain file by name, from the profile's own fields,
    // then what the request and the adapter's settings decide; written
    // below in the file's order.
    std::map<std::string, std::string, std::less<>> v;
    forEachProfileField(g, [&v](std::string_view key, boost::json::value value) {
        v.insert_or_assign(std::string(key), plainKioskValue(value));
    });
    v["language"] = NormalizeLanguage(req.language);
    v["keyboard_layout"] = NormalizeKeyboardLayout(req.keyboard);
    v["default_server"] = defaultServer;
    v["default_domain"] = defaultDomain;
    v["rd_gateway"] = gateway;
    v["enable_vnc"] = goBool(vnc);
    v["vnc_password"] = vncPassword;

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
        auto it = v.find(key);
        line(key, it != v.end() ? it->second : std::string());
    }
    return out;
}

}  // namespace velmio
