// The console's route table. Paths of the console page's later routes
// reach the index until their handlers exist.
#include "assist/assistance.hpp"
#include "console/console.hpp"
#include "console/page_policy.hpp"
#include "osimage/os_image.hpp"
#include "store/store.hpp"

namespace velmio {

// The store is shared, but osImage and assist are kept as plain references, so both must outlive
// the Console: routes() calls them when the table is built.
Console::Console(std::shared_ptr<Store> store, std::string version, ConsoleHost host, OSImageService& osImage,
                 Assistance& assist)
    : store_(std::move(store)), version_(std::move(version)), host_(std::move(host)), osImage_(osImage), assist_(assist) {}

std::vector<http::Route> Console::routes() {
    // Handlers are bound to this Console by raw pointer, so no table made here may be used after
    // the Console is destroyed.
    auto bind = [this](auto m) { return http::memberHandler(this, m); };
    using http::Access;
    // Login has to be open because it is the request that creates a session. Logout can be open
    // too: its handler only erases the session named by the cookie, if there is one, and expires
    // the cookie.
    std::vector<http::Route> t = {
        {"/", {}, Access::Open, bind(&Console::handleAdminIndex), false},
        {"/icon.svg", {}, Access::Open, bind(&Console::handleBrandIconSVG), false},
        {"/favicon.ico", {}, Access::Open, bind(&Console::handleBrandFaviconICO), false},
        {"/locales/", {}, Access::Open, bind(&Console::handleLocaleAsset), false},
        {"/novnc/", {}, Access::Open, bind(&Console::handleNoVNCAsset), false},
        {"/api/admin/login", {"POST"}, Access::Open, bind(&Console::handleAdminLogin)},
        {"/api/admin/logout", {}, Access::Open, bind(&Console::handleAdminLogout)},
        {"/api/public/ui-info", {}, Access::Open, bind(&Console::handlePublicUIInfo)},
        {"/api/admin/state", {}, Access::Console, bind(&Console::handleAdminState)},
        {"/api/admin/console-language", {"POST"}, Access::Console, bind(&Console::handleAdminConsoleLanguage)},
        {"/api/admin/settings", {"POST"}, Access::Console, bind(&Console::handleAdminSettings)},
        {"/api/admin/check-updates", {"GET", "POST"}, Access::Console, bind(&Console::handleAdminCheckUpdates)},
        {"/api/admin/backup", {"GET"}, Access::Console, bind(&Console::handleAdminBackup)},
        {"/api/admin/restore", {"POST"}, Access::Console, bind(&Console::handleAdminRestore)},
        {"/api/admin/global-config", {"POST"}, Access::Console, bind(&Console::handleAdminGlobalConfig)},
        {"/api/admin/client", {"POST", "DELETE"}, Access::Console, bind(&Console::handleAdminClient)},
        {"/api/admin/group", {"POST", "DELETE"}, Access::Console, bind(&Console::handleAdminGroup)},
        {"/api/admin/group-action", {"POST"}, Access::Console, bind(&Console::handleAdminGroupAction)},
        {"/api/admin/clients-bulk", {"POST"}, Access::Console, bind(&Console::handleAdminClientsBulk)},
        {"/api/admin/clients-csv", {"GET", "POST"}, Access::Console, bind(&Console::handleAdminClientsCSV)},
    };
    // Feature routes are copied in after the console's own, and each keeps the access level its
    // feature gave it; nothing here tightens it.
    for (auto& feature : {osImage_.routes(), assist_.routes()}) t.insert(t.end(), feature.begin(), feature.end());
    return t;
}

http::RoutePolicy Console::policy() {
    http::RoutePolicy p;
    // The setting is read from the store on each call, so a saved change applies without
    // rebuilding the handler.
    p.forceHTTPS = [this] { return store_->GetSettings().ForceAdminHTTPS; };
    // This check also changes state: a valid session has its expiry moved to 12 hours from now, so
    // one used at 10:00 lasts until 22:00. With no administrator password stored it answers true
    // for everyone.
    p.isAuthenticated = [this](const http::Request& r) { return isAuthenticated(r); };
    p.sameOrigin = true;
    return p;
}

http::Handler Console::buildAdminMux() {
    http::Handler table = http::serveRoutes(routes(), policy());
    // The lambda owns a copy of the table, which is built once; routes added to a feature later do
    // not appear in it.
    return [table](http::Request& r, http::ResponseWriter& w) {
        // Headers go on before the table runs, because a handler may send its reply before
        // returning, and by then it is too late to add any.
        setConsoleSecurityHeaders(w);
        table(r, w);
    };
}

}  // namespace velmio
