/*
 * Wraps the reply and body routines for JSON handlers; replies go through writeJSON, and nothing
 * is kept between calls.
 */
#include "platform/http_json.hpp"

#include "platform/http_reply.hpp"
#include "platform/json_text.hpp"

#include <boost/json.hpp>

namespace velmio::http {

void replyOK(ResponseWriter& w) { writeJSON(w, 200, boost::json::object{{"ok", true}}); }

void replyError(ResponseWriter& w, int status, const std::string& message) {
    // Keys in ascending order, as every object built from a map.
    writeJSON(w, status, boost::json::object{{"error", message}, {"ok", false}});
}

// A failed read returns before parsing; parse failures carry the parser's text. No reply is sent
// here, so the caller answers.
Result<boost::json::value> readJSONBody(Request& r, std::size_t maxBytes) {
    auto body = r.readBodyAll(maxBytes);
    if (!body) return body.error();
    boost::json::value v;
    std::string err;
    if (!json::parse(*body, v, err)) return Error::make(err);
    return v;
}

}  // namespace velmio::http
