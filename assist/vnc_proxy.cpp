// Remote assistance: the console's WebSocket relayed to a workstation's VNC port.
#include "app/controller.hpp"
#include "platform/http_reply.hpp"

namespace velmio {

void AppController::handleAdminVNCProxy(http::Request&, http::ResponseWriter& w) { http::writeError(w, "Funzione non ancora disponibile", 501); }

}  // namespace velmio
