#pragma once
// What the thin-client handlers read from a request besides its body: the
// addresses of the connection and the small JSON bodies the kiosk posts.
#include "platform/error.hpp"
#include "platform/http_types.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velmio {

// The local IPv4 address the request arrived on, as dotted text; empty for
// a loopback address, 0.0.0.0 or anything that is not IPv4. It picks the
// per-adapter overrides of the adapter that received the request.
std::string requestLocalIP(const http::Request& r);

// The workstation's address for its record: the reported one when it is
// an IPv4 address, else the peer's. The stored address is where the
// assistance relay later connects, so no other text may get there.
std::string reportedClientIP(const http::Request& r, std::string_view reported);

struct LastLoginBody {
    std::string mac, server, domain, user;
    bool reset = false;
};
struct LocaleBody {
    std::string mac, language, keyboardLayout;
    bool reset = false;
};

// Decode a JSON object body (null counts as empty); unknown keys are
// ignored, absent keys and nulls stay empty, any other value of the wrong
// type fails.
Error decodeLastLoginBody(const boost::json::value& body, LastLoginBody& out);
Error decodeLocaleBody(const boost::json::value& body, LocaleBody& out);

}  // namespace velmio
