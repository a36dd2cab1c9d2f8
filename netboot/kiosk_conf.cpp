// The plain "[kiosk]" configuration file that older kiosks read instead of
// the JSON API.
#include "netboot/boot_service.hpp"
#include "netboot/client_request.hpp"
#include "netboot/reply_after_saves.hpp"
#include "store/kiosk_keys.hpp"
#include "store/kiosk_plain.hpp"
#include "store/store.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace velmio {

void BootService::handlePlainKioskConf(http::Request& r, http::ResponseWriter& w) {
    auto after = ReplyAfterSaves::start(w);
    ResolvedConfig rc = store_->ResolveEffectiveConfigForNetwork(r.query().get("mac"), r.remoteAddr.ip,
                                                                 requestLocalIP(r), "", "", false, expectSave(after));
    std::string out = "[kiosk]\n";
    // The key list fixes the line order, and a key absent from the resolved config still gets its
    // line, with nothing after the equals sign.
    for (std::string_view key : kKioskConfKeys) {
        out += key;
        out += " = ";
        if (auto it = rc.config.find(std::string(key)); it != rc.config.end()) out += plainKioskValue(it->second);
        out += '\n';
    }
    // The closure owns the finished text because it may run after this handler has returned, and
    // it takes the writer as a parameter so that both paths below can share it.
    auto finish = [out = std::move(out)](http::ResponseWriter& to) {
        to.header().set("Content-Type", "text/plain; charset=utf-8");
        to.writeHeader(200);
        (void)to.write(out);
    };
    // With no deferred reply to wait on, the answer goes out at once.
    if (!after) return finish(w);
    after->send(std::move(finish));
}

}  // namespace velmio
