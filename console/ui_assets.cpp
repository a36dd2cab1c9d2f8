// The console page and its assets.
#include "app/controller.hpp"
#include "platform/http_reply.hpp"

namespace velmio {

void AppController::handleAdminIndex(http::Request&, http::ResponseWriter& w) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    w.write("<!doctype html>\n<html lang=\"it\"><head><meta charset=\"utf-8\"><title>Velmio Server</title></head>"
            "<body><h1>Velmio Server</h1><p>Console di Gestione</p></body></html>\n");
}

void AppController::handleBrandIconSVG(http::Request&, http::ResponseWriter& w) { http::notFound(w); }
void AppController::handleBrandFaviconICO(http::Request&, http::ResponseWriter& w) { http::notFound(w); }
void AppController::handleLocaleAsset(http::Request&, http::ResponseWriter& w) { http::notFound(w); }
void AppController::handleNoVNCAsset(http::Request&, http::ResponseWriter& w) { http::notFound(w); }

}  // namespace velmio
