// The console's download of the preconfigured USB ISO.
#include "app/controller.hpp"
#include "platform/http_reply.hpp"

namespace velmio {

AppController::PreconfISO AppController::resolveActivePreconfISO() { return {}; }

void AppController::handleExportUSBISO(http::Request&, http::ResponseWriter& w) { http::writeError(w, "Funzione non ancora disponibile", 501); }

}  // namespace velmio
