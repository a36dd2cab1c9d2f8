/*
 * Works out the console's local address from the stored settings and the port file, and hands it
 * to the desktop's opener.
 */
#include "app/browser.hpp"

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <fmt/format.h>


namespace velmio {

int parseActivePort(const std::string& text) {
    std::string_view s = trimSpace(text);
    // strconv.Atoi: an optional sign, then decimal digits only.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        if (s[0] == '-') return 0;  // negative: outside the range anyway
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
        // Tested after each digit, so n is at most 65535 * 10 + 9 = 655359 here and a long run of
        // digits cannot overflow.
        if (n > 65535) return 0;
    }
    return n >= 1 ? static_cast<int>(n) : 0;
}

std::string adminConsoleURL(const std::string& dataDir) {
    std::string scheme = "http";
    int64_t port = 8090;
    if (auto st = Store::NewStore(dataDir); st.ok()) {
        ServerSettings s = (*st)->GetSettings();
        if (s.ForceAdminHTTPS) scheme = "https";
        if (s.AdminPort >= 1 && s.AdminPort <= 65535) port = s.AdminPort;
    }
    // Read last so that it wins over the settings; an unreadable file, or a 0 from the parser,
    // keeps the port chosen above.
    if (auto text = platform::readFile(platform::joinPath(dataDir, "active-admin-port")))
        if (int p = parseActivePort(*text); p > 0) port = p;
    return fmt::format("{}://localhost:{}", scheme, port);
}

void openInBrowser(const std::string& url) { (void)platform::startDetached("xdg-open", {url}); }

}  // namespace velmio
