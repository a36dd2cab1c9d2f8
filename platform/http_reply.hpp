#pragma once
// The reply routines shared by every handler.
#include "platform/http_types.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velmio::http {

// The one JSON reply: Content-Type "application/json; charset=utf-8", the
// status, then the value in compact form (json::encodeCompact: sorted map
// objects as built, <, > and & escaped) followed by one line feed.
void writeJSON(ResponseWriter& w, int status, const boost::json::value& value);
// The same split in two: the body text (empty when the value cannot be
// encoded), then the reply with that body.
std::string jsonReplyText(const boost::json::value& value);
void writeJSONText(ResponseWriter& w, int status, std::string_view body);

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then message + "\n".
void writeError(ResponseWriter& w, std::string_view message, int status);

// 404 with the body "404 page not found\n".
void notFound(ResponseWriter& w);

// Redirect to url (absolute, or a path starting with "/") with the given
// 3xx status; GET requests get a short HTML body naming the target.
void redirect(Request& r, ResponseWriter& w, std::string_view url, int status);

}  // namespace velmio::http
