#pragma once
// Opening the administration console in the desktop's default browser.
#include <string>
#include <vector>

namespace velmio {

// The console address for the data directory: "http" or, with
// force_admin_https, "https"; the stored admin port, replaced by the port in
// the file active-admin-port when that holds a number in 1-65535. A store
// that cannot be opened leaves http and 8090.
std::string adminConsoleURL(const std::string& dataDir);

// The decimal port in the text of active-admin-port (white space trimmed),
// or 0 when it is not a number in 1-65535.
int parseActivePort(const std::string& text);

// Starts `xdg-open url` detached (no shell, not waited for); every failure
// is ignored, as nothing useful can be done about it here.
void openInBrowser(const std::string& url);

}  // namespace velmio
