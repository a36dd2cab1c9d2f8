#pragma once
// The JSON replies and request bodies of the API routes: one way to say
// "ok", one way to say what failed, one way to read a JSON body.
#include "platform/error.hpp"
#include "platform/http_types.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>

namespace velmio::http {

// 200 {"ok":true}.
void replyOK(ResponseWriter& w);
// status {"error":message,"ok":false}.
void replyError(ResponseWriter& w, int status, const std::string& message);

// The body read whole (at most maxBytes) and parsed as one JSON value; the
// error is the read's or the parser's.
Result<boost::json::value> readJSONBody(Request& r, std::size_t maxBytes);

}  // namespace velmio::http
