#include "platform/http_router.hpp"

#include "platform/http_reply.hpp"

#include <fmt/format.h>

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
    if (in.back() == '/' && np != "/") np.push_back('/');
    return np;
}

std::string escapePath(std::string_view p) {
    std::string out;
    for (unsigned char c : p) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~$&+,/:;=@").find(char(c)) != std::string_view::npos;
        if (keep) out.push_back(char(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

Mux::Mux() : table_(std::make_shared<Table>()) {}

void Mux::handle(std::string pattern, Handler handler) { table_->routes[std::move(pattern)] = std::move(handler); }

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

}  // namespace velmio::http
