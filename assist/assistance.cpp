#include "assist/assistance.hpp"

#include "assist/wol.hpp"

namespace velmio {

Assistance::Assistance(std::shared_ptr<Store> store)
    : wakeOnLAN([](const std::string& mac) { return SendWakeOnLAN(mac); }), store_(std::move(store)) {}

std::vector<http::Route> Assistance::routes() {
    http::Route vnc{"/api/admin/vnc-ws", {"GET"}, http::Access::Console,
                    http::memberHandler(this, &Assistance::handleAdminVNCProxy), false};
    // The upgrade is a GET that opens a session with the workstation.
    vnc.sameOriginOnly = true;
    return {vnc};
}

}  // namespace velmio
