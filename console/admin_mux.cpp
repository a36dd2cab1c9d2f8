// The console's route table, behind the redirect to HTTPS. Paths of the
// console page's later routes reach the index until their handlers exist.
#include "app/controller.hpp"
#include "console/dual_listener.hpp"
#include "console/tls_cert.hpp"
#include "platform/http_router.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace velmio {

http::Handler AppController::buildAdminMux() {
    auto bind = [this](void (AppController::*m)(http::Request&, http::ResponseWriter&)) -> http::Handler {
        return [this, m](http::Request& r, http::ResponseWriter& w) { (this->*m)(r, w); };
    };
    http::Mux mux;
    mux.handle("/", bind(&AppController::handleAdminIndex));
    mux.handle("/icon.svg", bind(&AppController::handleBrandIconSVG));
    mux.handle("/favicon.ico", bind(&AppController::handleBrandFaviconICO));
    mux.handle("/locales/", bind(&AppController::handleLocaleAsset));
    mux.handle("/novnc/", bind(&AppController::handleNoVNCAsset));
    mux.handle("/api/admin/login", bind(&AppController::handleAdminLogin));
    mux.handle("/api/admin/logout", bind(&AppController::handleAdminLogout));
    mux.handle("/api/public/ui-info", bind(&AppController::handlePublicUIInfo));
    mux.handle("/api/admin/state", requireAdmin(bind(&AppController::handleAdminState)));
    mux.handle("/api/admin/console-language", requireAdmin(bind(&AppController::handleAdminConsoleLanguage)));
    mux.handle("/api/admin/settings", requireAdmin(bind(&AppController::handleAdminSettings)));
    mux.handle("/api/admin/check-updates", requireAdmin(bind(&AppController::handleAdminCheckUpdates)));
    mux.handle("/api/admin/backup", requireAdmin(bind(&AppController::handleAdminBackup)));
    mux.handle("/api/admin/restore", requireAdmin(bind(&AppController::handleAdminRestore)));
    mux.handle("/api/admin/export-usb-conf", requireAdmin(bind(&AppController::handleExportUSBConf)));
    mux.handle("/api/admin/export-usb-iso", requireAdmin(bind(&AppController::handleExportUSBISO)));
    mux.handle("/api/admin/import-iso-path", requireAdmin(bind(&AppController::handleImportISOPath)));
    mux.handle("/api/admin/upload-iso", requireAdmin(bind(&AppController::handleUploadISO)));
    mux.handle("/api/admin/vnc-ws", requireAdmin(bind(&AppController::handleAdminVNCProxy)));
    mux.handle("/api/admin/global-config", requireAdmin(bind(&AppController::handleAdminGlobalConfig)));
    mux.handle("/api/admin/client", requireAdmin(bind(&AppController::handleAdminClient)));
    mux.handle("/api/admin/group", requireAdmin(bind(&AppController::handleAdminGroup)));
    mux.handle("/api/admin/group-action", requireAdmin(bind(&AppController::handleAdminGroupAction)));
    mux.handle("/api/admin/clients-bulk", requireAdmin(bind(&AppController::handleAdminClientsBulk)));
    mux.handle("/api/admin/clients-csv", requireAdmin(bind(&AppController::handleAdminClientsCSV)));
    http::Handler routes = mux;
    return [this, routes](http::Request& r, http::ResponseWriter& w) { handleAdminHTTPSRedirect(routes, r, w); };
}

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

}  // namespace velmio
