#pragma once
// The route table. A pattern ending in "/" matches its whole subtree, any
// other pattern matches its path exactly; the longest matching pattern
// wins. Before matching, a path that is not canonical (doubled slashes,
// "." or ".." segments) is answered with a 301 to its cleaned form, and a
// path naming a subtree without its final slash ("/boot" for "/boot/") is
// redirected to the path with the slash (unless "/boot" has its own
// entry). Anything unmatched gets 404 "404 page not found". Methods are not
// looked at: handlers check them.
//
// Copies of a Mux share one table, so one table can serve several servers.
#include "platform/http_types.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>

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

// The canonical form of a URL path: rooted, lexically cleaned, keeping a
// final slash. "" -> "/", "/a//b/../c/" -> "/a/c/".
std::string cleanPath(std::string_view p);
// Path cleaning without the final-slash rule (like a lexical file path
// clean): "a/../../b" -> "../b", "/../x" -> "/x", "" -> ".".
std::string cleanSlashPath(std::string_view p);
// Percent-escapes a decoded path for a URL ("/a b" -> "/a%20b").
std::string escapePath(std::string_view p);

}  // namespace velmio::http
