// The console page and its assets, served from the built-in file tree
// (console/ui_files.hpp) without authentication.
#include "console/console.hpp"
#include "console/ui_files.hpp"
#include "platform/http_reply.hpp"
#include "platform/http_router.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace velmio {

namespace {

constexpr std::string_view kAssetCache = "public, max-age=3600";

void sendAsset(http::ResponseWriter& w, std::string_view data, std::string_view type, std::string_view cache) {
    w.header().set("Content-Type", std::string(type));
    if (!cache.empty()) w.header().set("Cache-Control", std::string(cache));
    w.writeHeader(200);
    (void)w.write(data);
}

// Serves a file of the tree, or the plain 404 when the tree lacks it.
void serveTreeFile(http::ResponseWriter& w, std::string_view path, std::string_view type, std::string_view cache) {
    auto data = files_ui.find(path);
    if (!data) {
        http::notFound(w);
        return;
    }
    sendAsset(w, *data, type, cache);
}

std::string_view withoutPrefix(std::string_view path, std::string_view prefix) {
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    return path;
}

std::string_view noVNCContentType(std::string_view path) {
    if (path.ends_with(".js") || path.ends_with(".mjs")) return "application/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".svg")) return "image/svg+xml; charset=utf-8";
    if (path.ends_with(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// The tree path of a noVNC request path ("/novnc/core/rfb.js" ->
// "core/rfb.js"), or "" when it names nothing servable. The cleaned path
// is checked for ".." once more after backslashes became slashes, since
// "..\x" only turns into a parent step after that rewrite.
std::string noVNCTreePath(std::string_view requestPath) {
    std::string p = http::cleanSlashPath("/" + std::string(withoutPrefix(requestPath, "/novnc/")));
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p.front() == '/') p.erase(0, 1);
    if (p.empty() || p.find("..") != std::string::npos) return {};
    return p;
}

}  // namespace

void Console::handleAdminIndex(http::Request&, http::ResponseWriter& w) {
    auto page = files_ui.find("ui/index.html");
    if (!page) {
        http::writeError(w, "Interfaccia non trovata", 500);
        return;
    }
    sendAsset(w, *page, "text/html; charset=utf-8", {});
}

void Console::handleBrandIconSVG(http::Request&, http::ResponseWriter& w) {
    serveTreeFile(w, "ui/icon.svg", "image/svg+xml; charset=utf-8", kAssetCache);
}

void Console::handleBrandFaviconICO(http::Request&, http::ResponseWriter& w) {
    serveTreeFile(w, "ui/favicon.ico", "image/x-icon", kAssetCache);
}

void Console::handleLocaleAsset(http::Request& r, http::ResponseWriter& w) {
    std::string_view rest = withoutPrefix(r.path, "/locales/");
    // Only the last element counts: "/locales/a/it.json" is "it.json".
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
    if (!rest.ends_with(".json") || rest.size() > 12) {
        http::notFound(w);
        return;
    }
    serveTreeFile(w, "ui/locales/" + std::string(rest), "application/json; charset=utf-8", "no-cache");
}

void Console::handleNoVNCAsset(http::Request& r, http::ResponseWriter& w) {
    std::string p = noVNCTreePath(r.path);
    if (p.empty()) {
        http::notFound(w);
        return;
    }
    serveTreeFile(w, "ui/novnc/" + p, noVNCContentType(p), kAssetCache);
}

}  // namespace velmio
