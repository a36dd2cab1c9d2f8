// The console's route table, behind the redirect to HTTPS. Paths of the
// console page's later routes reach the index until their handlers exist.
#include "app/controller.hpp"
#include "console/dual_listener.hpp"
#include "console/tls_cert.hpp"
#include "platform/http_router.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace velmio {

void AppController::handleAdminIndex(http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write("<!doctype html>\n<html lang=\"it\"><head><meta charset=\"utf-8\"><title>Velmio Server</title></head>"
            "<body><h1>Velmio Server</h1><p>Console di Gestione</p></body></html>\n");
}

http::Handler AppController::buildAdminMux() {
    auto bind = [this](void (AppController::*m)(http::Request&, http::ResponseWriter&)) -> http::Handler {
        return [this, m](http::Request& r, http::ResponseWriter& w) { (this->*m)(r, w); };
    };
    http::Mux mux;
    mux.handle("/", bind(&AppController::handleAdminIndex));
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
    mux.handle("/api/admin/global-config", requireAdmin(bind(&AppController::handleAdminGlobalConfig)));
    mux.handle("/api/admin/client", requireAdmin(bind(&AppController::handleAdminClient)));
    mux.handle("/api/admin/group", requireAdmin(bind(&AppController::handleAdminGroup)));
    mux.handle("/api/admin/group-action", requireAdmin(bind(&AppController::handleAdminGroupAction)));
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
