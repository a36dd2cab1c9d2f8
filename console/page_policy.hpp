#pragma once
// The headers every console reply carries so that no other site can frame
// the console, run script in it or make the browser guess content types.
#include "platform/http_types.hpp"

#include <string>
#include <string_view>

namespace velmio {

// The Content-Security-Policy of the console: scripts only from the console
// itself and the page's own inline script (by its hash), no framing.
std::string consoleContentSecurityPolicy(std::string_view page);

// Sets X-Frame-Options, X-Content-Type-Options and the policy for the
// built-in page.
void setConsoleSecurityHeaders(http::ResponseWriter& w);

}  // namespace velmio
