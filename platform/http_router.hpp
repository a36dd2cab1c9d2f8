#pragma once
// The route table. A pattern ending in "/" matches its whole subtree, any
// other pattern matches its path exactly; the longest matching pattern
// wins. Before matching, a path that is not canonical (doubled slashes,
// "." or ".." segments) is answered with a 301 to its cleaned form, and a
// path naming a subtree without its final slash ("/boot" for "/boot/") is
// redirected to the path with the slash (unless "/boot" has its own
// entry). Anything unmatched gets 404 "404 page not found". A Mux does not
// look at methods; a table of Routes (below) does.
//
// Copies of a Mux share one table, so one table can serve several servers.
#include "platform/http_types.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmio::http {

class Mux {
public:
    Mux();
    void handle(std::string pattern, Handler handler);
    void operator()(Request& r, ResponseWriter& w) const;
    // The pattern that would serve this already canonical path, "" if none.
    std::string match(std::string_view path) const;

private:
    struct Table {
        std::map<std::string, Handler, std::less<>> routes;
    };
    const Handler* find(std::string_view path, std::string* pattern) const;
    std::shared_ptr<Table> table_;
};

// Who may use a route.
enum class Access {
    Open,         // anyone: the page, its assets, login and logout
    Console,      // the administrator: a session is required once a password is set
    Workstation,  // the workstations' boot files and their own calls
};

// One route: the subtree or exact pattern of a Mux, the methods it takes
// (none named: every method), who may use it and its handler. Wrong
// methods get 405, {"ok":false} on a JSON route, plain text otherwise.
struct Route {
    std::string pattern;
    std::vector<std::string> methods;
    Access access = Access::Open;
    Handler handler;
    bool json = true;
    // Refused from another origin whatever the method: a WebSocket upgrade
    // is a GET that opens a session.
    bool sameOriginOnly = false;

    bool allows(std::string_view method) const;
};

// A handler calling a member function of obj, which must outlive it.
template <class T>
Handler memberHandler(T* obj, void (T::*m)(Request&, ResponseWriter&)) {
    return [obj, m](Request& r, ResponseWriter& w) { (obj->*m)(r, w); };
}

// The checks one server's table makes before any handler runs, in this
// order: the redirect of plain HTTP to HTTPS, the origin of state-changing
// requests (403), the session of console routes (401), the method (405).
struct RoutePolicy {
    // True when plain-HTTP requests are to be redirected to HTTPS (read at
    // each request). Unset: never.
    std::function<bool()> forceHTTPS;
    // Whether a request may use a console route. Unset: never.
    std::function<bool(const Request&)> isAuthenticated;
    // Requests other than GET and HEAD whose Origin header names another
    // origin than the connection's scheme and Host are refused.
    bool sameOrigin = false;
};

// The handler of a whole table.
Handler serveRoutes(const std::vector<Route>& routes, RoutePolicy policy);

// h behind the session check: without one, 401 with
// {"ok":false,"auth_required":true,"error":"Autenticazione richiesta"}.
Handler requireAdmin(Handler h, std::function<bool(const Request&)> isAuthenticated);

// The origin of the request's own server: "http://" or "https://" (as it
// arrived) followed by its Host header, lower-cased.
std::string ownOrigin(const Request& r);
// True when the request names an origin (Origin header present) that is
// not ownOrigin: a page of another site, port or scheme, or "null".
bool crossOrigin(const Request& r);

// The canonical form of a URL path: rooted, lexically cleaned, keeping a
// final slash. "" -> "/", "/a//b/../c/" -> "/a/c/".
std::string cleanPath(std::string_view p);
// Path cleaning without the final-slash rule (like a lexical file path
// clean): "a/../../b" -> "../b", "/../x" -> "/x", "" -> ".".
std::string cleanSlashPath(std::string_view p);
// Percent-escapes a decoded path for a URL ("/a b" -> "/a%20b").
std::string escapePath(std::string_view p);

}  // namespace velmio::http
