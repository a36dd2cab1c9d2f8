#pragma once
// The application controller: owns the store reference, the TFTP and
// ProxyDHCP servers, the HTTP servers with their ports, the console's login
// sessions and the caches of the console. Every HTTP handler of the
// boot-image service and of the console is a method of this class; their
// definitions live next to the subsystem they belong to (netboot/,
// console/, osimage/, assist/).
//
// Lock order: httpMu_ may be held while the store's lock is taken (the port
// getters read the settings); never the other way round. sessMu_ is never
// held while calling the store.
#include "console/background_tasks.hpp"
#include "console/release_check.hpp"
#include "platform/error.hpp"
#include "platform/http_server.hpp"
#include "platform/http_types.hpp"
#include "platform/timefmt.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmio {

class Store;
class TFTPServer;
class ProxyDHCPServer;

// Sends the Wake-on-LAN packet for one workstation (assist/wol.hpp).
Error SendWakeOnLAN(const std::string& mac);

// Substitute ports tried after the configured one.
extern const std::vector<int> kPXEHTTPSubstitutePorts;
extern const std::vector<int> kAdminHTTPSubstitutePorts;

std::vector<int> candidatePorts(int preferred, int excluded, const std::vector<int>& substitutes);

class AppController {
public:
    // Creates the controller with its TFTP (UDP 69) and ProxyDHCP servers.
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

    // A snapshot of the HTTP fields, for the console's state.
    struct HTTPState {
        int activeHTTPPort = 0, configuredHTTPPort = 0;
        bool httpFallbackActive = false, http80Active = false;
        int activeAdminPort = 0, configuredAdminPort = 0;
        bool adminFallbackActive = false;
    };
    HTTPState httpState() const;

    // --- boot-image service and thin-client API -------------------------
    void handleServePXEFile(http::Request& r, http::ResponseWriter& w);
    void handleClientConfigAPI(http::Request& r, http::ResponseWriter& w);
    void handleClientLastLoginAPI(http::Request& r, http::ResponseWriter& w);
    void handleClientLocaleAPI(http::Request& r, http::ResponseWriter& w);
    void handlePlainKioskConf(http::Request& r, http::ResponseWriter& w);

    // --- console: authentication ----------------------------------------
    http::Handler requireAdmin(http::Handler h);
    bool isAuthenticated(const http::Request& r);
    void handleAdminLogin(http::Request& r, http::ResponseWriter& w);
    void handleAdminLogout(http::Request& r, http::ResponseWriter& w);
    void handleAdminIndex(http::Request& r, http::ResponseWriter& w);
    // Sorts plain HTTP to the route table and redirects it to HTTPS when
    // that is forced.
    void handleAdminHTTPSRedirect(const http::Handler& next, http::Request& r, http::ResponseWriter& w);

    // --- console: backup and restore -------------------------------------
    void handleAdminBackup(http::Request& r, http::ResponseWriter& w);
    void handleAdminRestore(http::Request& r, http::ResponseWriter& w);

    // --- console: inventory (profile, workstations, groups) --------------
    void handleAdminGlobalConfig(http::Request& r, http::ResponseWriter& w);
    void handleAdminClient(http::Request& r, http::ResponseWriter& w);
    void handleAdminGroup(http::Request& r, http::ResponseWriter& w);
    void handleAdminGroupAction(http::Request& r, http::ResponseWriter& w);
    // Move, wake or remove many selected workstations at once.
    void handleAdminClientsBulk(http::Request& r, http::ResponseWriter& w);
    // GET: the inventory as CSV; POST: preview or apply a CSV import.
    void handleAdminClientsCSV(http::Request& r, http::ResponseWriter& w);
    // The group action "wol" wakes each member through this; tests replace
    // it so that no broadcast leaves the machine.
    std::function<Error(const std::string& mac)> wakeOnLAN = [](const std::string& mac) { return SendWakeOnLAN(mac); };

    // --- USB configuration file ------------------------------------------
    // The velmio.conf text from the global profile and the settings.
    std::string buildUSBConfText(const std::string& language, const std::string& keyboard, const std::string& serverIP);
    // buildUSBConfText with the "lang", "kbd" and "server_ip" of a console
    // download, each defaulting to the global profile or the served address.
    std::string usbConfTextForQuery(const http::Request& r);
    void handleExportUSBConf(http::Request& r, http::ResponseWriter& w);

    // --- preconfigured USB ISO -------------------------------------------
    struct PreconfISO {
        std::string path;
        int64_t slotOffset = -1;
        int64_t size = 0;
        bool ok = false;
    };
    // The ISO in isos/ that carries a configuration slot (cached per path,
    // modification time and size).
    PreconfISO resolveActivePreconfISO();
    void handleExportUSBISO(http::Request& r, http::ResponseWriter& w);

    // --- console: ISO import ---------------------------------------------
    void handleImportISOPath(http::Request& r, http::ResponseWriter& w);
    void handleUploadISO(http::Request& r, http::ResponseWriter& w);

    // --- remote assistance ------------------------------------------------
    void handleAdminVNCProxy(http::Request& r, http::ResponseWriter& w);

    // --- console page and its assets -------------------------------------
    void handleBrandIconSVG(http::Request& r, http::ResponseWriter& w);
    void handleBrandFaviconICO(http::Request& r, http::ResponseWriter& w);
    void handleLocaleAsset(http::Request& r, http::ResponseWriter& w);
    void handleNoVNCAsset(http::Request& r, http::ResponseWriter& w);

    // --- console: state, settings and release check ----------------------
    void handleAdminState(http::Request& r, http::ResponseWriter& w);
    void handlePublicUIInfo(http::Request& r, http::ResponseWriter& w);
    void handleAdminConsoleLanguage(http::Request& r, http::ResponseWriter& w);
    void handleAdminSettings(http::Request& r, http::ResponseWriter& w);
    void handleAdminCheckUpdates(http::Request& r, http::ResponseWriter& w);
    // Fetches the release manifest unless a check ran recently (or forced).
    void refreshLatestRelease(bool force);
    // refreshLatestRelease(false) on a background thread.
    void startBackgroundReleaseCheck();
    // The cached result of the last release check.
    LatestRelease latestRelease();

    // The clock of sessions and contacts; tests replace it.
    std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };

private:
    AppController(std::shared_ptr<Store> store, std::string version);

    std::shared_ptr<Store> store_;
    std::unique_ptr<TFTPServer> tftp_;
    std::unique_ptr<ProxyDHCPServer> proxyDHCP_;
    std::string version_;

public:
    // Login sessions: token -> expiry.
    std::mutex sessMu;
    std::map<std::string, SystemTime> sessions;

    // ISO import in progress.
    std::mutex importMu;
    bool importing = false;
    std::string importMsg;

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

    // Cached release check.
    std::mutex ghMu;
    std::string ghLatestTag;
    std::string ghLatestURL;
    std::string latestServerVer;
    std::string latestOSVer;
    SystemTime ghLastChecked{};
    // Where the release manifest is fetched and the download page the
    // console links to; tests point them at a local server.
    // An empty manifest address turns the checks off.
    std::string releaseManifestURL = kReleaseManifestURL;
    std::string releaseDownloadPageURL = kReleaseDownloadPageURL;
    // Set by Stop: a check under way ends at once.
    std::atomic<bool> releaseChecksCancelled{false};

    // Whether the preconfigured USB ISO can be exported right now (the
    // console's state shows it); unset, resolveActivePreconfISO decides.
    std::function<bool()> usbISOReady;

    // Cached location of the USB ISO's configuration slot.
    std::mutex preconfMu;
    std::string preconfISOPath;
    SystemTime preconfModTime{};
    int64_t preconfSize = 0;
    int64_t preconfSlotOff = -1;

    // Release checks and firewall updates in flight. Declared last: it is
    // destroyed first and waits for them while every other field exists.
    BackgroundTasks background;
};

}  // namespace velmio
