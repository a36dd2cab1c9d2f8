#include "console/inventory_body.hpp"

#include "store/records_json.hpp"

namespace velmio {

namespace {

// A string member: absent or null leaves it empty, any other type fails.
bool stringMember(const boost::json::object& o, std::string_view key, std::string& out) {
    const auto* p = o.if_contains(key);
    if (!p || p->is_null()) return true;
    if (!p->is_string()) return false;
    out = std::string(p->get_string());
    return true;
}

// The body as an object; a JSON null counts as an empty request.
const boost::json::object* asObject(const boost::json::value& body) {
    static const boost::json::object empty;
    if (body.is_null()) return &empty;
    return body.if_object();
}

}  // namespace

bool decodeGroupSaveBody(const boost::json::value& body, std::string& origID, GroupRecord& group) {
    const auto* obj = asObject(body);
    if (!obj) return false;
    const auto& o = *obj;
    if (!stringMember(o, "orig_id", origID)) return false;
    if (const auto* p = o.if_contains("group")) return !fromJSON(*p, group);
    return true;
}

bool decodeGroupActionBody(const boost::json::value& body, std::string& group, std::string& action) {
    const auto* obj = asObject(body);
    if (!obj) return false;
    const auto& o = *obj;
    return stringMember(o, "group", group) && stringMember(o, "action", action);
}

}  // namespace velmio
