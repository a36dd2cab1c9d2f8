// The plain "[kiosk]" configuration file that older kiosks read instead of
// the JSON API.
#include "netboot/boot_service.hpp"
#include "netboot/client_request.hpp"
#include "store/kiosk_keys.hpp"
#include "store/kiosk_plain.hpp"
#include "store/store.hpp"

#include <string>
#include <string_view>

namespace velmio {

void BootService::handlePlainKioskConf(http::Request& r, http::ResponseWriter& w) {
    ResolvedConfig rc = store_->ResolveEffectiveConfigForNetwork(r.query().get("mac"), r.remoteAddr.ip,
                                                                 requestLocalIP(r), "", "", false);
    std::string out = "[kiosk]\n";
    for (std::string_view key : kKioskConfKeys) {
        out += key;
        out += " = ";
        if (auto it = rc.config.find(std::string(key)); it != rc.config.end()) out += plainKioskValue(it->second);
        out += '\n';
    }
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(out);
}

}  // namespace velmio
