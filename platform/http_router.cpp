/*
 * Turns a table of routes into a single request handler. serveRoutes wraps each route's handler in
 * its checks and registers it in a Mux; a request then passes the HTTPS redirect, if configured,
 * the path clean-up and lookup of the Mux, and the origin, session and method checks that apply to
 * the route found. The first step that refuses or redirects writes the reply and stops there.
 * Copies of a Mux share one unlocked table, so it must be filled before requests arrive on several
 * threads.
 */
#include "platform/http_router.hpp"

#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velmio::http {

std::string cleanSlashPath(std::string_view p) {
    if (p.empty()) return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view seg = p.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // ".." removes the segment before it. With none left to remove, a rooted path drops it
            // and a relative one keeps it: "x/../../../b" pops x, keeps the other two ".." and
            // gives "../../b".
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.push_back(seg);
            continue;
        }
        out.push_back(seg);
    }
    std::string r = rooted ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k) r.push_back('/');
        r.append(out[k]);
    }
    // push_back rather than assigning ".": g++ 12 reports a false overlap there.
    if (r.empty()) r.push_back('.');
    return r;
}

std::string cleanPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string in(p);
    if (in.front() != '/') in.insert(in.begin(), '/');
    std::string np = cleanSlashPath(in);
    // cleanSlashPath drops the final slash, which marks a subtree, so it is put back: "/a/b/"
    // comes back as "/a/b" and regains it. The root already has one.
    if (in.back() == '/' && np != "/") np.push_back('/');
    return np;
}

std::string escapePath(std::string_view p) {
    std::string out;
    for (unsigned char c : p) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
        // '%' and '?' are not kept: they become %25 and %3F, so a decoded path cannot run into the
        // query that a redirect appends.
        if (keep) out.push_back(char(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

Mux::Mux() : table_(std::make_shared<Table>()) {}

void Mux::handle(std::string pattern, Handler handler) { table_->routes[std::move(pattern)] = std::move(handler); }

// An exact entry wins at once; otherwise the longest subtree pattern does. With "/" and "/boot/",
// the path "/boot/x" first takes length 1, then 6. pattern may be null and is left alone when
// nothing matches.
const Handler* Mux::find(std::string_view path, std::string* pattern) const {
    auto& routes = table_->routes;
    if (auto it = routes.find(path); it != routes.end()) {
        if (pattern) *pattern = it->first;
        return &it->second;
    }
    const Handler* best = nullptr;
    size_t bestLen = 0;
    for (auto& [pat, h] : routes) {
        if (pat.empty() || pat.back() != '/') continue;
        if (pat.size() > bestLen && path.substr(0, pat.size()) == pat) {
            best = &h;
            bestLen = pat.size();
            if (pattern) *pattern = pat;
        }
    }
    return best;
}

std::string Mux::match(std::string_view path) const {
    std::string pat;
    find(path, &pat);
    return pat;
}

void Mux::operator()(Request& r, ResponseWriter& w) const {
    auto& routes = table_->routes;
    std::string path = cleanPath(r.path);
    auto target = [&](const std::string& p) {
        std::string u = escapePath(p);
        if (!r.rawQuery.empty()) u += "?" + r.rawQuery;
        return u;
    };
    // "/tree" without its own entry goes to "/tree/".
    if (!path.empty() && path.back() != '/' && !routes.count(path) && routes.count(path + "/")) {
        // Tested on the cleaned path and before the redirect below, so "//boot" reaches "/boot/"
        // in one step, not two.
        redirect(r, w, target(path + "/"), 301);
        return;
    }
    if (path != r.path) {
        redirect(r, w, target(path), 301);
        return;
    }
    if (const Handler* h = find(path, nullptr)) {
        (*h)(r, w);
        return;
    }
    notFound(w);
}

// Exact, case-sensitive comparison; GET does not imply HEAD, which must be listed itself.
bool Route::allows(std::string_view method) const {
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

std::string ownOrigin(const Request& r) { return asciiLower((r.secure ? "https://" : "http://") + r.host); }

bool crossOrigin(const Request& r) {
    auto origin = r.headers.find("Origin");
    // A request without an Origin header counts as not cross-origin.
    return origin && asciiLower(trimSpace(*origin)) != ownOrigin(r);
}

Handler requireAdmin(Handler h, std::function<bool(const Request&)> isAuthenticated) {
    return [h = std::move(h), isAuthenticated = std::move(isAuthenticated)](Request& r, ResponseWriter& w) {
        if (!isAuthenticated || !isAuthenticated(r)) {
            // Keys in ascending order, as every map-built reply.
            writeJSON(w, 401, boost::json::object{{"auth_required", true}, {"error", "Autenticazione richiesta"}, {"ok", false}});
            return;
        }
        h(r, w);
    };
}

namespace {

void refuse(const Route& route, ResponseWriter& w, int status, std::string_view message) {
    if (route.json) {
        if (message.empty()) writeJSON(w, status, boost::json::object{{"ok", false}});
        else replyError(w, status, std::string(message));
    } else {
        writeError(w, message.empty() ? statusText(status) : message, status);
    }
}

constexpr std::string_view kCrossOrigin = "Richiesta da un'altra origine rifiutata";

// One route behind the policy's checks: the origin, then the session,
// then the method. The origin comes first so that a foreign page gets 403
// even with the administrator's cookie.
Handler guarded(const Route& route, const RoutePolicy& policy) {
    // The layers are built from the inside out, method check first, so they run in the reverse
    // order. route is copied into the lambdas because the caller's vector may be gone when
    // requests arrive.
    Handler checked = [route](Request& r, ResponseWriter& w) {
        if (!route.allows(r.method)) {
            std::string allow;
            for (const auto& m : route.methods) allow += (allow.empty() ? "" : ", ") + m;
            w.header().set("Allow", allow);
            return refuse(route, w, 405, {});
        }
        route.handler(r, w);
    };
    if (route.access == Access::Console) checked = requireAdmin(std::move(checked), policy.isAuthenticated);
    if (!policy.sameOrigin) return checked;
    return [route, checked](Request& r, ResponseWriter& w) {
        const bool changesState = route.sameOriginOnly || (r.method != "GET" && r.method != "HEAD");
        if (changesState && crossOrigin(r)) return refuse(route, w, 403, kCrossOrigin);
        checked(r, w);
    };
}

}  // namespace

Handler serveRoutes(const std::vector<Route>& routes, RoutePolicy policy) {
    Mux mux;
    for (const Route& route : routes) mux.handle(route.pattern, guarded(route, policy));
    if (!policy.forceHTTPS) return mux;
    return [mux, force = std::move(policy.forceHTTPS)](Request& r, ResponseWriter& w) {
        if (!r.secure && force()) {
            // After a 302 a client may turn a POST into a GET, so other methods get 307, which
            // keeps method and body.
            const int status = (r.method == "GET" || r.method == "HEAD") ? 302 : 307;
            redirect(r, w, "https://" + r.host + r.target, status);
            return;
        }
        mux(r, w);
    };
}

}  // namespace velmio::http
