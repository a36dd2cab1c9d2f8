// Thin-client API (placeholder until the handlers land).
#include "app/controller.hpp"
#include "platform/http_reply.hpp"

namespace velmio {

void AppController::handleClientConfigAPI(http::Request&, http::ResponseWriter& w) { http::notFound(w); }
void AppController::handleClientLastLoginAPI(http::Request&, http::ResponseWriter& w) { http::notFound(w); }
void AppController::handleClientLocaleAPI(http::Request&, http::ResponseWriter& w) { http::notFound(w); }
void AppController::handlePlainKioskConf(http::Request&, http::ResponseWriter& w) { http::notFound(w); }

}  // namespace velmio
