// The console's ISO imports: from a path on the server and by upload.
#include "app/controller.hpp"
#include "platform/http_reply.hpp"

namespace velmio {

void AppController::handleImportISOPath(http::Request&, http::ResponseWriter& w) { http::writeError(w, "Funzione non ancora disponibile", 501); }

void AppController::handleUploadISO(http::Request&, http::ResponseWriter& w) { http::writeError(w, "Funzione non ancora disponibile", 501); }

}  // namespace velmio
