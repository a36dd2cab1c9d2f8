#pragma once
// The application controller composes the server: it creates the features
// (boot-image service, OS image, assistance, console) on the one store,
// owns the TFTP and ProxyDHCP servers and the HTTP servers with their
// ports, starts and stops everything and applies a settings change to the
// running services. The features own their state and their handlers.
//
// Lock order: httpMu may be held while the store's lock is taken (the port
// getters read the settings); never the other way round.
#include "console/background_tasks.hpp"
#include "console/console.hpp"
#include "platform/error.hpp"
#include "platform/http_server.hpp"
#include "platform/http_types.hpp"
#include "store/records.hpp"

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmio {

class Store;
class TFTPServer;
class ProxyDHCPServer;
class BootService;
class OSImageService;
class Assistance;

// Substitute ports tried after the configured one.
extern const std::vector<int> kPXEHTTPSubstitutePorts;
extern const std::vector<int> kAdminHTTPSubstitutePorts;

std::vector<int> candidatePorts(int preferred, int excluded, const std::vector<int>& substitutes);

class AppController {
public:
    // Creates the controller with its TFTP (UDP 69) and ProxyDHCP servers
    // and the features.
    static std::shared_ptr<AppController> NewAppController(std::shared_ptr<Store> store, std::string version);
    ~AppController();

    Error Start();
    void Stop();

    int ActiveHTTPPort() const;
    int ActiveAdminPort() const;
    bool IsHTTP80Active() const;

    const std::shared_ptr<Store>& store() const { return store_; }
    const std::string& version() const { return version_; }
    TFTPServer& tftp() { return *tftp_; }
    ProxyDHCPServer& proxyDHCP() { return *proxyDHCP_; }
    BootService& boot() { return *boot_; }
    OSImageService& osImage() { return *osImage_; }
    Assistance& assistance() { return *assist_; }
    Console& console() { return *console_; }

    // --- HTTP listeners and port fallback --------------------------------
    Error startPXEHTTPWithFallback(int wantedPort, int adminPort);
    Error startAdminHTTPWithFallback(int wantedPort, int httpPort);
    void writeActiveAdminPortFile(int port);
    // listener may be empty only when newPort is 80 and the port-80 server runs.
    void swapPXEHTTPListener(int newPort, http::Listener listener);
    void swapAdminHTTPListenerAsync(int newPort, http::Listener listener);
    void syncWindowsFirewallTCPPorts(int httpPort, int adminPort);
    http::Handler buildPXEMux();
    http::Handler buildAdminMux();
    // Serves the console on the bound listener: plain HTTP, or HTTP and
    // HTTPS on the one port when the certificate is ready.
    void wrapAdminListener(const std::shared_ptr<http::Server>& server, http::Listener listener);
    HTTPState httpState() const;
    // The running HTTP servers (none before Start and after Stop).
    struct Servers {
        std::shared_ptr<http::Server> pxe, pxe80, admin;
    };
    Servers servers() const;

    // --- a saved settings change, brought to the running services --------
    // The boot-image service to httpPort (httpProbe bound to it, or empty
    // when the port stays or the port-80 server takes over), TFTP and
    // ProxyDHCP as the settings say, the firewall rule in the background.
    void applySettings(const ServerSettings& saved, int httpPort, http::Listener httpProbe, int adminPort);
    // The console to adminPort (adminProbe bound to it) when it differs
    // from the active port; otherwise the port is recorded as configured.
    void moveConsole(int adminPort, http::Listener adminProbe);

private:
    AppController(std::shared_ptr<Store> store, std::string version);
    ConsoleHost consoleHost();

    std::shared_ptr<Store> store_;
    std::unique_ptr<TFTPServer> tftp_;
    std::unique_ptr<ProxyDHCPServer> proxyDHCP_;
    std::string version_;

    // HTTP servers and ports.
    mutable std::shared_mutex httpMu;
    std::shared_ptr<http::Server> pxeHTTP;
    std::shared_ptr<http::Server> pxeHTTP80;
    int activeHTTPPort = 0;
    int configuredHTTPPort = 0;
    bool httpFallbackActive = false;
    bool http80Active = false;
    std::shared_ptr<http::Server> adminHTTP;
    int activeAdminPort = 0;
    int configuredAdminPort = 0;
    bool adminFallbackActive = false;

    // The features; the console refers to the OS image and assistance
    // features, so it is declared after them and goes first.
    std::unique_ptr<BootService> boot_;
    std::unique_ptr<OSImageService> osImage_;
    std::unique_ptr<Assistance> assist_;
    std::unique_ptr<Console> console_;

    // Firewall updates in flight. Declared last: it is destroyed first and
    // waits for them while every other field exists.
    BackgroundTasks background;
};

}  // namespace velmio
