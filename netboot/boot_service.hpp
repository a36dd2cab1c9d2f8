#pragma once
// The boot-image service: boot files over HTTP, the workstations' own API
// and their plain configuration file, on the boot HTTP port (and on TCP 80).
#include "platform/http_router.hpp"
#include "platform/http_types.hpp"

#include <memory>
#include <vector>

namespace velmio {

class Store;

class BootService {
public:
    explicit BootService(std::shared_ptr<Store> store);

    // The boot-image route table, "/healthz" included.
    std::vector<http::Route> routes();

    void handleServePXEFile(http::Request& r, http::ResponseWriter& w);
    void handleClientConfigAPI(http::Request& r, http::ResponseWriter& w);
    void handleClientLastLoginAPI(http::Request& r, http::ResponseWriter& w);
    void handleClientLocaleAPI(http::Request& r, http::ResponseWriter& w);
    void handlePlainKioskConf(http::Request& r, http::ResponseWriter& w);

private:
    std::shared_ptr<Store> store_;
};

}  // namespace velmio
