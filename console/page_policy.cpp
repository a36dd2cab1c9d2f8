#include "console/page_policy.hpp"

#include "console/ui_files.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace velmio {

namespace {

// 'sha256-<base64>' of the text of the page's inline <script> element, or
// "" when it has none.
std::string inlineScriptSource(std::string_view page) {
    const auto open = page.find("<script>");
    if (open == std::string_view::npos) return {};
    const auto start = open + 8;
    const auto end = page.find("</script>", start);
    if (end == std::string_view::npos) return {};
    const std::string_view script = page.substr(start, end - start);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, int(len));
    return fmt::format(" 'sha256-{}'", std::string_view(reinterpret_cast<const char*>(b64), std::size_t(n)));
}

}  // namespace

std::string consoleContentSecurityPolicy(std::string_view page) {
    // Styles stay inline (the page's style element and attributes); the
    // viewer draws on a canvas and may use data: images for its cursor.
    return fmt::format(
        "default-src 'none'; script-src 'self'{}; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
        "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'",
        inlineScriptSource(page));
}

void setConsoleSecurityHeaders(http::ResponseWriter& w) {
    static const std::string policy = consoleContentSecurityPolicy(files_ui.find("ui/index.html").value_or(""));
    w.header().set("X-Frame-Options", "DENY");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Content-Security-Policy", policy);
}

}  // namespace velmio
