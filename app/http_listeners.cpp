// The two HTTP services and their ports: binding with fallback to the
// substitute lists, the additional boot-image listener on TCP 80, moving a
// service to another port while running, and the console port file.
#include "app/http_listeners.hpp"

#include "app/controller.hpp"
#include "app/firewall_rule.hpp"
#include "console/dual_listener.hpp"
#include "console/tls_cert.hpp"
#include "netboot/boot_service.hpp"
#include "platform/fs.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/runtime.hpp"
#include "store/store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

namespace velmio {

const std::vector<int> kPXEHTTPSubstitutePorts = {8081, 8082, 8083, 8084, 8085, 8086, 8087,
                                                  8088, 8089, 8880, 18080, 18081, 18082};
const std::vector<int> kAdminHTTPSubstitutePorts = {8091, 8092, 8093, 8094, 8095, 8096,
                                                    8097, 8098, 8099, 18090, 18091};

std::vector<int> candidatePorts(int preferred, int excluded, const std::vector<int>& substitutes) {
    std::vector<int> out;
    std::set<int> taken;
    auto consider = [&](int p) {
        if (p < 1 || p > 65535 || p == excluded || taken.count(p)) return;
        taken.insert(p);
        out.push_back(p);
    };
    consider(preferred);
    for (int p : substitutes) consider(p);
    return out;
}

std::string firewallTCPPortList(int httpPort, int adminPort) {
    if (httpPort == 80) return fmt::format("80,{}", adminPort);
    return fmt::format("80,{},{}", httpPort, adminPort);
}

namespace {

constexpr std::chrono::seconds kPXEHeaderTimeout{10};
constexpr std::chrono::seconds kAdminHeaderTimeout{15};
// The settings reply of a console move went out on the old server; the
// page's next request still reaches the old port within this delay.
constexpr std::chrono::milliseconds kOldAdminCloseDelay{350};

// IPv4 on every address: the adapter selection of the settings is for the
// UDP services only.
std::string bindAddress(int port) { return fmt::format("0.0.0.0:{}", port); }

std::shared_ptr<http::Server> newPXEServer(const http::Handler& mux) {
    http::ServerOptions o;
    o.headerTimeout = kPXEHeaderTimeout;
    return std::make_shared<http::Server>(mux, o);
}

std::shared_ptr<http::Server> newAdminServer(http::Handler mux) {
    http::ServerOptions o;
    o.headerTimeout = kAdminHeaderTimeout;
    // The page, its locale files and the JSON replies travel compressed to
    // browsers; the boot-image service's clients are boot loaders.
    o.compressReplies = true;
    return std::make_shared<http::Server>(std::move(mux), o);
}

struct BoundPort {
    http::Listener listener;
    int port = 0;
};

// The first candidate that binds; when none does, the error of the first
// attempt (the configured port's, when it was a candidate).
Result<BoundPort> bindFirstCandidate(const std::vector<int>& candidates) {
    Error first;
    for (int port : candidates) {
        auto l = http::listenTCP(bindAddress(port));
        if (l) return BoundPort{std::move(*l), port};
        if (!first) first = l.error();
    }
    if (!first) first = Error::make("nessuna porta candidata disponibile");
    return first;
}

}  // namespace

http::Handler AppController::buildPXEMux() { return http::serveRoutes(boot_->routes(), {}); }

http::Handler AppController::buildAdminMux() { return console_->buildAdminMux(); }

void AppController::wrapAdminListener(const std::shared_ptr<http::Server>& server, http::Listener listener) {
    auto tls = ensureConsoleTLSCert(store_->DataDir(),
                                    [this](const std::string& level, const std::string& msg) { store_->AddEvent(level, msg); });
    if (!tls) {
        store_->AddEvent("warn", fmt::format("Impossibile preparare certificato HTTPS Console: {} (attivo solo HTTP)",
                                             tls.error().text()));
        server->serve(std::move(listener));
        return;
    }
    store_->AddEvent("info", fmt::format("Console Admin pronta in HTTP + HTTPS (certificato: {})", tls->certPath));
    serveDualProtocol(server, std::move(listener), tls->ctx);
}

Error AppController::startPXEHTTPWithFallback(int wantedPort, int adminPort) {
    auto bound = bindFirstCandidate(candidatePorts(wantedPort, adminPort, kPXEHTTPSubstitutePorts));
    if (!bound) return bound.error();
    const int active = bound->port;

    // One route table for both servers.
    http::Handler mux = buildPXEMux();
    auto server = newPXEServer(mux);
    std::shared_ptr<http::Server> server80;
    if (active != 80 && adminPort != 80) {
        if (auto l80 = http::listenTCP(bindAddress(80))) {
            server80 = newPXEServer(mux);
            server80->serve(std::move(*l80));
        }
    }
    {
        std::unique_lock lk(httpMu);
        pxeHTTP = server;
        pxeHTTP80 = server80;
        activeHTTPPort = active;
        configuredHTTPPort = wantedPort;
        httpFallbackActive = active != wantedPort;
        http80Active = active == 80 || server80 != nullptr;
    }
    server->serve(std::move(bound->listener));

    if (active != wantedPort) {
        store_->AddEvent("warn", fmt::format("Porta HTTP PXE {} già occupata da un altro servizio: attivata "
                                             "automaticamente porta sostitutiva {}",
                                             wantedPort, active));
    } else if (server80) {
        store_->AddEvent("info",
                         fmt::format("Servizio HTTP Immagini & Boot rapido attivo su TCP {} + TCP 80 (BIOS & UEFI)", active));
    } else {
        store_->AddEvent("info", fmt::format("Servizio HTTP Immagini & Config avviato su TCP porta {}", active));
    }
    return {};
}

Error AppController::startAdminHTTPWithFallback(int wantedPort, int httpPort) {
    auto bound = bindFirstCandidate(candidatePorts(wantedPort, httpPort, kAdminHTTPSubstitutePorts));
    if (!bound) return bound.error();
    const int active = bound->port;

    auto server = newAdminServer(buildAdminMux());
    {
        std::unique_lock lk(httpMu);
        adminHTTP = server;
        activeAdminPort = active;
        configuredAdminPort = wantedPort;
        adminFallbackActive = active != wantedPort;
    }
    writeActiveAdminPortFile(active);
    wrapAdminListener(server, std::move(bound->listener));

    if (active != wantedPort) {
        store_->AddEvent("warn", fmt::format("Porta Console Admin {} già occupata: Console Web avviata "
                                             "automaticamente sulla porta {}",
                                             wantedPort, active));
    }
    return {};
}

void AppController::writeActiveAdminPortFile(int port) {
    // The temporary name is fixed, so two moves must not write at once.
    static std::mutex writeMu;
    std::lock_guard lk(writeMu);
    std::string path = (std::filesystem::path(store_->DataDir()) / "active-admin-port").string();
    // Only a hint for the browser-opening mode: a failed write is ignored.
    (void)platform::replaceFileDurably(path, fmt::format("{}\n", port), 0644);
}

void AppController::swapPXEHTTPListener(int newPort, http::Listener listener) {
    http::Handler mux = buildPXEMux();
    auto fresh = newPXEServer(mux);

    std::unique_lock lk(httpMu);
    std::shared_ptr<http::Server> old = pxeHTTP;
    std::shared_ptr<http::Server> old80 = pxeHTTP80;

    if (newPort == 80 && old80 && !listener) {
        // The port-80 server already serves these routes: it becomes the
        // main server without a gap, and the fresh one is not needed.
        pxeHTTP = old80;
        pxeHTTP80 = nullptr;
        activeHTTPPort = 80;
        configuredHTTPPort = 80;
        httpFallbackActive = false;
        http80Active = true;
        lk.unlock();
        if (old && old != old80) old->close();
        return;
    }
    if (!listener) {
        // Without a listener and without a port-80 server to promote, bind
        // the port here; when that fails the service stays where it is
        // rather than going dark.
        auto l = http::listenTCP(bindAddress(newPort));
        if (!l) return;
        listener = std::move(*l);
    }

    pxeHTTP = fresh;
    activeHTTPPort = newPort;
    configuredHTTPPort = newPort;
    httpFallbackActive = false;
    if (newPort == 80) {
        pxeHTTP80 = nullptr;
        http80Active = true;
    } else if (!old80) {
        // While the old server still holds its port: moving away from 80
        // therefore leaves 80 unserved until a later start or move.
        if (auto l80 = http::listenTCP(bindAddress(80))) {
            auto s80 = newPXEServer(mux);
            pxeHTTP80 = s80;
            http80Active = true;
            s80->serve(std::move(*l80));
        } else {
            http80Active = false;
        }
    }
    lk.unlock();

    fresh->serve(std::move(listener));
    if (old) old->close();
    if (newPort == 80 && old80) old80->close();
}

void AppController::swapAdminHTTPListenerAsync(int newPort, http::Listener listener) {
    auto server = newAdminServer(buildAdminMux());
    wrapAdminListener(server, std::move(listener));

    std::shared_ptr<http::Server> old;
    {
        std::unique_lock lk(httpMu);
        old = adminHTTP;
        adminHTTP = server;
        activeAdminPort = newPort;
        configuredAdminPort = newPort;
        adminFallbackActive = false;
    }
    writeActiveAdminPortFile(newPort);

    if (old) {
        // Only the server replaced by this move: a later move closes its own.
        // The close itself runs on the blocking pool, off the I/O threads.
        auto timer = std::make_shared<boost::asio::steady_timer>(platform::ioContext(), kOldAdminCloseDelay);
        timer->async_wait([timer, old](const boost::system::error_code&) {
            platform::postBlocking([old] { old->close(); });
        });
    }
}

void AppController::syncWindowsFirewallTCPPorts(int httpPort, int adminPort) {
    replaceFirewallRule(httpPort, adminPort);
}

}  // namespace velmio
