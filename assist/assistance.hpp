#pragma once
// Remote assistance from the console: the VNC relay route and the
// Wake-on-LAN packets of group actions.
#include "platform/error.hpp"
#include "platform/http_router.hpp"
#include "platform/http_types.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmio {

class Store;
class relaySessions;

class Assistance {
public:
    explicit Assistance(std::shared_ptr<Store> store);
    ~Assistance();

    // Ends the open assistance sessions and waits until their end is
    // recorded.
    void Stop();
    // Open sessions (tests).
    std::size_t openSessions() const;

    // "/api/admin/vnc-ws".
    std::vector<http::Route> routes();

    void handleAdminVNCProxy(http::Request& r, http::ResponseWriter& w);

    // Wakes one workstation; tests replace it so that no broadcast leaves
    // the machine.
    std::function<Error(const std::string& mac)> wakeOnLAN;

private:
    std::shared_ptr<Store> store_;
    std::shared_ptr<relaySessions> sessions_;
};

}  // namespace velmio
