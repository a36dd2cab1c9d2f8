#include "assist/assistance.hpp"

#include "assist/relay_sessions.hpp"
#include "assist/wol.hpp"

#include <chrono>

namespace velmio {

namespace {

// A session ends within moments of its close; its records take a save.
constexpr std::chrono::seconds kStopWait{10};

}  // namespace

Assistance::Assistance(std::shared_ptr<Store> store)
    : wakeOnLAN([](const std::string& mac) { return SendWakeOnLAN(mac); }), store_(std::move(store)),
      sessions_(std::make_shared<relaySessions>()) {}

Assistance::~Assistance() { Stop(); }

void Assistance::Stop() { sessions_->closeAll(kStopWait); }

std::size_t Assistance::openSessions() const { return sessions_->size(); }

std::vector<http::Route> Assistance::routes() {
    http::Route vnc{"/api/admin/vnc-ws", {"GET"}, http::Access::Console,
                    http::memberHandler(this, &Assistance::handleAdminVNCProxy), false};
    // The upgrade is a GET that opens a session with the workstation.
    vnc.sameOriginOnly = true;
    return {vnc};
}

}  // namespace velmio
