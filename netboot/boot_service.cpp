/*
 * Builds the route table that ties URL paths to the handlers of one BootService. The handlers are
 * bound to this object, so it has to outlive the routes it hands out.
 */
#include "netboot/boot_service.hpp"

namespace velmio {

BootService::BootService(std::shared_ptr<Store> store) : store_(std::move(store)) {}

std::vector<http::Route> BootService::routes() {
    auto bind = [this](auto m) { return http::memberHandler(this, m); };
    using http::Access;
    // One handler serves both /boot/ and /live/, and finds the file from the request path alone,
    // so the two rows need no other difference.
    const http::Handler files = bind(&BootService::handleServePXEFile);
    const http::Handler kioskConf = bind(&BootService::handlePlainKioskConf);
    // No content type for the health reply: the server's detection makes it
    // plain text.
    const http::Handler health = [](http::Request&, http::ResponseWriter& w) {
        // The status goes out before the body.
        w.writeHeader(200);
        (void)w.write("ok\n");
    };
    return {
        {"/boot/", {}, Access::Workstation, files, false},
        {"/live/", {}, Access::Workstation, files, false},
        {"/velmio.conf", {}, Access::Workstation, kioskConf, false},
        {"/rdp-kiosk.conf", {}, Access::Workstation, kioskConf, false},
        {"/api/v1/client-config", {}, Access::Workstation, bind(&BootService::handleClientConfigAPI)},
        {"/api/v1/client-last-login", {"POST"}, Access::Workstation, bind(&BootService::handleClientLastLoginAPI)},
        {"/api/v1/client-locale", {"POST"}, Access::Workstation, bind(&BootService::handleClientLocaleAPI)},
        {"/healthz", {}, Access::Open, health, false},
    };
}

}  // namespace velmio
