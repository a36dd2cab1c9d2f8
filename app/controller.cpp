// The controller's life: construction of the UDP services, the order in
// which Start brings everything up, Stop, and the port getters.
#include "app/controller.hpp"

#include "assist/assistance.hpp"
#include "netboot/boot_service.hpp"
#include "netboot/proxydhcp_server.hpp"
#include "netboot/tftp_server.hpp"
#include "osimage/auto_import.hpp"
#include "osimage/extract.hpp"
#include "osimage/os_image.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <climits>

namespace velmio {

namespace {

// Ports in the settings are 64-bit; anything beyond int is no port anyway
// and must not wrap into a valid one.
int portArg(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v); }

}  // namespace

std::shared_ptr<AppController> AppController::NewAppController(std::shared_ptr<Store> store, std::string version) {
    return std::shared_ptr<AppController>(new AppController(std::move(store), std::move(version)));
}

AppController::AppController(std::shared_ptr<Store> store, std::string version)
    : store_(std::move(store)), proxyDHCP_(std::make_unique<ProxyDHCPServer>(store_)), version_(std::move(version)) {
    // The TFTP server asks for these while it writes boot menus, from its
    // own threads.
    tftp_ = std::make_unique<TFTPServer>(
        store_, 69, [this] { return IsHTTP80Active(); }, [this]() -> int64_t { return ActiveHTTPPort(); });
    boot_ = std::make_unique<BootService>(store_);
    osImage_ = std::make_unique<OSImageService>(store_, [this] { return ActiveHTTPPort(); });
    assist_ = std::make_unique<Assistance>(store_);
    console_ = std::make_unique<Console>(store_, version_, consoleHost(), *osImage_, *assist_);
}

ConsoleHost AppController::consoleHost() {
    ConsoleHost h;
    h.activeHTTPPort = [this] { return ActiveHTTPPort(); };
    h.activeAdminPort = [this] { return ActiveAdminPort(); };
    h.http80Active = [this] { return IsHTTP80Active(); };
    h.httpState = [this] { return httpState(); };
    h.tftpStatus = [this] { return tftp_->Status(); };
    h.proxyDHCPStatus = [this] { return proxyDHCP_->Status(); };
    h.applySettings = [this](const ServerSettings& saved, int httpPort, http::Listener probe, int adminPort) {
        applySettings(saved, httpPort, std::move(probe), adminPort);
    };
    h.moveConsole = [this](int adminPort, http::Listener probe) { moveConsole(adminPort, std::move(probe)); };
    return h;
}

AppController::~AppController() {
    // The servers' handlers call into this object: none may outlive it.
    Stop();
}

Error AppController::Start() {
    // The import runs before any listener opens, so the start waits for a
    // whole extraction.
    if (!CheckPXERootReady(store_->PXERoot()).ready) autoImportISOIfPresent(*store_, store_->DataDir());

    const ServerSettings s = store_->GetSettings();
    const int httpPort = portArg(s.HTTPPort);
    const int adminPort = portArg(s.AdminPort);

    if (Error err = startPXEHTTPWithFallback(httpPort, adminPort))
        return errorf("impossibile avviare HTTP PXE (porta richiesta {}): {}", s.HTTPPort, err);

    if (s.EnableTFTP) {
        if (Error err = tftp_->Start()) store_->AddEvent("error", fmt::format("Errore avvio TFTP UDP 69: {}", err));
    }
    if (s.EnableProxyDHCP) {
        if (Error err = proxyDHCP_->Start()) store_->AddEvent("error", fmt::format("Errore avvio ProxyDHCP: {}", err));
    }

    // The port the boot-image service really holds, which the console must
    // leave alone.
    if (Error err = startAdminHTTPWithFallback(adminPort, ActiveHTTPPort()))
        return errorf("impossibile avviare Console Admin (porta richiesta {}): {}", s.AdminPort, err);

    console_->startBackgroundReleaseCheck();

    store_->AddEvent("info", fmt::format("Console di Gestione (Build v.{}) pronta su http://localhost:{}", version_,
                                         ActiveAdminPort()));
    return {};
}

void AppController::Stop() {
    console_->cancelReleaseChecks();
    proxyDHCP_->Stop();
    tftp_->Stop();
    std::shared_ptr<http::Server> p80, p, admin;
    {
        std::unique_lock lk(httpMu);
        p80 = std::move(pxeHTTP80);
        p = std::move(pxeHTTP);
        admin = std::move(adminHTTP);
        pxeHTTP80 = nullptr;
        pxeHTTP = nullptr;
        adminHTTP = nullptr;
        http80Active = false;
    }
    // Outside the lock: handlers still running may call the getters.
    if (p80) p80->close();
    if (p) p->close();
    if (admin) admin->close();
    // Open assistance sessions outlive their requests: end them too.
    assist_->Stop();
}

int AppController::ActiveHTTPPort() const {
    std::shared_lock lk(httpMu);
    if (activeHTTPPort > 0) return activeHTTPPort;
    return portArg(store_->GetSettings().HTTPPort);
}

int AppController::ActiveAdminPort() const {
    std::shared_lock lk(httpMu);
    if (activeAdminPort > 0) return activeAdminPort;
    return portArg(store_->GetSettings().AdminPort);
}

bool AppController::IsHTTP80Active() const {
    std::shared_lock lk(httpMu);
    return http80Active;
}

HTTPState AppController::httpState() const {
    std::shared_lock lk(httpMu);
    HTTPState st;
    st.activeHTTPPort = activeHTTPPort;
    st.configuredHTTPPort = configuredHTTPPort;
    st.httpFallbackActive = httpFallbackActive;
    st.http80Active = http80Active;
    st.activeAdminPort = activeAdminPort;
    st.configuredAdminPort = configuredAdminPort;
    st.adminFallbackActive = adminFallbackActive;
    return st;
}

AppController::Servers AppController::servers() const {
    std::shared_lock lk(httpMu);
    return {pxeHTTP, pxeHTTP80, adminHTTP};
}

void AppController::applySettings(const ServerSettings& saved, int httpPort, http::Listener httpProbe, int adminPort) {
    if (httpPort == ActiveHTTPPort()) {
        std::unique_lock lk(httpMu);
        configuredHTTPPort = httpPort;
        httpFallbackActive = false;
    } else {
        swapPXEHTTPListener(httpPort, std::move(httpProbe));
        store_->AddEvent("info",
                         fmt::format("Porta HTTP Immagini PXE & API Postazioni aggiornata a caldo: TCP {}", httpPort));
    }

    if (!saved.EnableTFTP) {
        tftp_->Stop();
    } else if (!tftp_->Status().first) {
        if (Error err = tftp_->Start()) store_->AddEvent("error", fmt::format("Errore avvio TFTP UDP 69: {}", err.text()));
    }

    // A fresh start re-reads the adapters and the bind list.
    proxyDHCP_->Stop();
    if (saved.EnableProxyDHCP) {
        if (Error err = proxyDHCP_->Start()) store_->AddEvent("error", fmt::format("Errore avvio ProxyDHCP: {}", err.text()));
    }

    background.run([this, httpPort, adminPort] { syncWindowsFirewallTCPPorts(httpPort, adminPort); });
}

void AppController::moveConsole(int adminPort, http::Listener adminProbe) {
    if (adminPort != ActiveAdminPort()) {
        swapAdminHTTPListenerAsync(adminPort, std::move(adminProbe));
        return;
    }
    std::unique_lock lk(httpMu);
    configuredAdminPort = adminPort;
    adminFallbackActive = false;
}

}  // namespace velmio
