// Boot-image files over HTTP (placeholder until the handler lands).
#include "app/controller.hpp"
#include "platform/http_reply.hpp"

namespace velmio {

void AppController::handleServePXEFile(http::Request&, http::ResponseWriter& w) { http::notFound(w); }

}  // namespace velmio
