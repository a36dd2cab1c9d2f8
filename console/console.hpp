#pragma once
// The web console: login sessions, the state and settings routes, the
// inventory, backup and restore, the release check and the page with its
// assets. The OS image and assistance features add their routes to the
// console's table (buildAdminMux); the application that runs the services
// answers the console through ConsoleHost.
//
// Locks: sessMu_ and ghMu_ are never held while calling the store or the
// host.
#include "console/background_tasks.hpp"
#include "console/login_throttle.hpp"
#include "console/release_check.hpp"
#include "netboot/proxydhcp_server.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/http_types.hpp"
#include "platform/timefmt.hpp"
#include "store/records.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmio {

class Store;
class OSImageService;
class Assistance;

// A snapshot of the HTTP listeners, for the console's state.
struct HTTPState {
    int activeHTTPPort = 0, configuredHTTPPort = 0;
    bool httpFallbackActive = false, http80Active = false;
    int activeAdminPort = 0, configuredAdminPort = 0;
    bool adminFallbackActive = false;
};

// What the console asks of the application that runs the services.
struct ConsoleHost {
    std::function<int()> activeHTTPPort;
    std::function<int()> activeAdminPort;
    std::function<bool()> http80Active;
    std::function<HTTPState()> httpState;
    // TFTP: running, and the last start error.
    std::function<std::pair<bool, std::string>()> tftpStatus;
    std::function<ProxyDHCPStatus()> proxyDHCPStatus;
    // The saved settings brought to the running services: the boot-image
    // service to httpPort (on httpProbe, bound to it; empty when the port
    // stays or the port-80 listener takes over), TFTP and ProxyDHCP, and the
    // firewall rule for httpPort and adminPort.
    std::function<void(const ServerSettings& saved, int httpPort, http::Listener httpProbe, int adminPort)> applySettings;
    // After the settings reply: the console to adminPort on adminProbe, or,
    // when the port stays, the port recorded as the configured one.
    std::function<void(int adminPort, http::Listener adminProbe)> moveConsole;
};

class Console {
public:
    Console(std::shared_ptr<Store> store, std::string version, ConsoleHost host, OSImageService& osImage,
            Assistance& assist);

    // The console's whole handler: its own routes and those of the OS image
    // and assistance features, behind the HTTPS redirect, the origin check
    // and the session check.
    http::Handler buildAdminMux();
    // The routes of buildAdminMux, and its checks.
    std::vector<http::Route> routes();
    http::RoutePolicy policy();

    // --- authentication --------------------------------------------------
    bool isAuthenticated(const http::Request& r);
    void handleAdminLogin(http::Request& r, http::ResponseWriter& w);
    void handleAdminLogout(http::Request& r, http::ResponseWriter& w);
    // Sessions held now.
    std::size_t sessionCount();

    // --- backup and restore ----------------------------------------------
    void handleAdminBackup(http::Request& r, http::ResponseWriter& w);
    void handleAdminRestore(http::Request& r, http::ResponseWriter& w);

    // --- inventory (profile, workstations, groups) -----------------------
    void handleAdminGlobalConfig(http::Request& r, http::ResponseWriter& w);
    void handleAdminClient(http::Request& r, http::ResponseWriter& w);
    void handleAdminGroup(http::Request& r, http::ResponseWriter& w);
    void handleAdminGroupAction(http::Request& r, http::ResponseWriter& w);
    // Move, wake or remove many selected workstations at once.
    void handleAdminClientsBulk(http::Request& r, http::ResponseWriter& w);
    // GET: the inventory as CSV; POST: preview or apply a CSV import.
    void handleAdminClientsCSV(http::Request& r, http::ResponseWriter& w);

    // --- page and assets -------------------------------------------------
    void handleAdminIndex(http::Request& r, http::ResponseWriter& w);
    void handleBrandIconSVG(http::Request& r, http::ResponseWriter& w);
    void handleBrandFaviconICO(http::Request& r, http::ResponseWriter& w);
    void handleLocaleAsset(http::Request& r, http::ResponseWriter& w);
    void handleNoVNCAsset(http::Request& r, http::ResponseWriter& w);

    // --- state, settings and release check -------------------------------
    void handleAdminState(http::Request& r, http::ResponseWriter& w);
    void handlePublicUIInfo(http::Request& r, http::ResponseWriter& w);
    void handleAdminConsoleLanguage(http::Request& r, http::ResponseWriter& w);
    void handleAdminSettings(http::Request& r, http::ResponseWriter& w);
    void handleAdminCheckUpdates(http::Request& r, http::ResponseWriter& w);
    // Fetches the release manifest unless a check ran recently (or forced).
    void refreshLatestRelease(bool force);
    // refreshLatestRelease(false) in the background.
    void startBackgroundReleaseCheck();
    // The cached result of the last release check.
    LatestRelease latestRelease();
    // Sets the cached result as if a check had found it at checkedAt.
    void setLatestRelease(const LatestRelease& latest, SystemTime checkedAt);
    // Ends a check under way at once and every later one (the server stops).
    void cancelReleaseChecks() { releaseChecksCancelled_ = true; }
    // Waits for the background release checks.
    void waitBackground() { background_.wait(); }

    // The clock of sessions and release checks; tests replace it.
    std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
    // Where the release manifest is fetched and the download page the
    // console links to; tests point them at a local server. An empty
    // manifest address turns the checks off.
    std::string releaseManifestURL = kReleaseManifestURL;
    std::string releaseDownloadPageURL = kReleaseDownloadPageURL;

private:
    std::shared_ptr<Store> store_;
    std::string version_;
    ConsoleHost host_;
    OSImageService& osImage_;
    Assistance& assist_;

    // Login sessions: token -> expiry.
    std::mutex sessMu_;
    std::map<std::string, SystemTime> sessions_;
    LoginThrottle throttle_;

    // Cached release check.
    std::mutex ghMu_;
    LatestRelease latest_;
    SystemTime ghLastChecked_{};
    std::atomic<bool> releaseChecksCancelled_{false};

    // Release checks in flight. Declared last: it is destroyed first and
    // waits for them while every other field exists.
    BackgroundTasks background_;
};

}  // namespace velmio
