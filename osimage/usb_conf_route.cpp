// The console's download of the USB configuration file.
#include "netboot/adapters.hpp"
#include "osimage/os_image.hpp"
#include "osimage/usb_conf.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

namespace velmio {

std::string OSImageService::buildUSBConfText(const std::string& language, const std::string& keyboard,
                                             const std::string& serverIP) {
    // The port first: its getter may read the settings itself.
    const int port = httpPort_();
    return usbConfText(store_->GetGlobalProfile(), store_->GetSettings(), {language, keyboard, serverIP, port});
}

// The plain file and the ISO export both take their text from here, so the same query and stored
// settings give the same configuration.
std::string OSImageService::usbConfTextForQuery(const http::Request& r) {
    const auto& q = r.query();
    std::string language = trimmed(q.get("lang"));
    std::string keyboard = trimmed(q.get("kbd"));
    // Each value falls back on its own: with lang=it and no kbd, "it" stays and only the keyboard
    // comes from the profile. A value of blanks counts as missing after the trim.
    if (language.empty() || keyboard.empty()) {
        KioskProfile g = store_->GetGlobalProfile();
        if (language.empty()) language = g.Language;
        if (keyboard.empty()) keyboard = g.KeyboardLayout;
    }
    std::string server = trimmed(q.get("server_ip"));
    if (server.empty()) {
        ServerSettings s = store_->GetSettings();
        server = ResolveServerIPMulti("", s.BindIP, s.BindIPs);
    }
    // Language and keyboard go on as typed, since usbConfText normalises them.
    return buildUSBConfText(language, keyboard, server);
}

void OSImageService::handleExportUSBConf(http::Request& r, http::ResponseWriter& w) {
    // The text is complete before the status line goes out.
    std::string text = usbConfTextForQuery(r);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("Content-Disposition", "attachment; filename=\"velmio.conf\"");
    w.writeHeader(200);
    w.write(text);
}

}  // namespace velmio
