// The plain "[kiosk]" configuration file that older kiosks read instead of
// the JSON API.
#include "netboot/boot_service.hpp"
#include "netboot/client_request.hpp"
#include "platform/utf8.hpp"
#include "store/kiosk_keys.hpp"
#include "store/store.hpp"

#include <string>
#include <string_view>

namespace velmio {

namespace {

// A value in its plain form. Line breaks inside a string become blanks:
// the last-used user and server come from unauthenticated reports, and a
// line break there would add lines of its own to the file.
void appendPlain(std::string& out, const boost::json::value& v) {
    if (v.is_bool()) {
        out += v.get_bool() ? "true" : "false";
    } else if (v.is_string()) {
        out += singleLine(v.get_string());
    } else if (v.is_int64()) {
        out += std::to_string(v.get_int64());
    } else if (v.is_uint64()) {
        out += std::to_string(v.get_uint64());
    }
}

}  // namespace

void BootService::handlePlainKioskConf(http::Request& r, http::ResponseWriter& w) {
    ResolvedConfig rc = store_->ResolveEffectiveConfigForNetwork(r.query().get("mac"), r.remoteAddr.ip,
                                                                 requestLocalIP(r), "", "", false);
    std::string out = "[kiosk]\n";
    for (std::string_view key : kKioskConfKeys) {
        out += key;
        out += " = ";
        if (auto it = rc.config.find(std::string(key)); it != rc.config.end()) appendPlain(out, it->second);
        out += '\n';
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(out);
}

}  // namespace velmio
