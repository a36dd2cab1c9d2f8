/*
 * Turns what a kiosk sends into checked values: IPv4 addresses in dotted form and typed fields
 * from a JSON body. Both body decoders pass a table of keys and destination pointers to one shared
 * routine, which writes into the caller's struct. A failed decode can leave that struct partly
 * filled, so its contents count only when no error is returned.
 */
#include "netboot/client_request.hpp"

#include "netboot/ipv4_text.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"

#include <initializer_list>
#include <utility>
#include <variant>

namespace velmio {

std::string requestLocalIP(const http::Request& r) {
    auto ip = parseIPv4(r.localAddr.ip);
    if (!ip) return {};
    if ((*ip)[0] == 127 || *ip == IPv4Bytes{0, 0, 0, 0}) return {};
    return dottedIPv4(*ip);
}

std::string reportedClientIP(const http::Request& r, std::string_view reported) {
    std::string dotted;
    if (parseIPv4Text(trimSpace(reported), dotted)) return dotted;
    return r.remoteAddr.ip;
}

namespace {

namespace bj = boost::json;

using FieldRef = std::variant<std::string*, bool*>;

// Fields are checked in table order, so the first wrong type decides the error. The pointer type
// held in each entry selects the JSON type required: {"reset": "yes"} fails because reset points
// to a bool.
Error decodeObject(const bj::value& v, std::initializer_list<std::pair<std::string_view, FieldRef>> fields) {
    if (v.is_null()) return {};
    if (!v.is_object()) return Error::make("il corpo non è un oggetto JSON");
    const bj::object& o = v.get_object();
    for (const auto& [key, ref] : fields) {
        auto it = o.find(key);
        // Skipping leaves the destination as the caller initialized it.
        if (it == o.end() || it->value().is_null()) continue;
        const bj::value& fv = it->value();
        if (auto* s = std::get_if<std::string*>(&ref)) {
            if (!fv.is_string()) return Error::make("tipo non valido per " + std::string(key));
            (*s)->assign(fv.get_string().data(), fv.get_string().size());
        } else if (auto* b = std::get_if<bool*>(&ref)) {
            if (!fv.is_bool()) return Error::make("tipo non valido per " + std::string(key));
            **b = fv.get_bool();
        }
    }
    return {};
}

}  // namespace

Error decodeLastLoginBody(const boost::json::value& body, LastLoginBody& out) {
    return decodeObject(body, {{"mac", &out.mac},
                               {"server", &out.server},
                               {"domain", &out.domain},
                               {"user", &out.user},
                               {"reset", &out.reset}});
}

Error decodeLocaleBody(const boost::json::value& body, LocaleBody& out) {
    return decodeObject(body, {{"mac", &out.mac},
                               {"language", &out.language},
                               {"keyboard_layout", &out.keyboardLayout},
                               {"reset", &out.reset}});
}

}  // namespace velmio
