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
bool parseObject(std::string_view body, boost::json::value& v) {
    std::string err;
    if (!json::parse(body, v, err)) return false;
    if (v.is_null()) v = boost::json::object{};
    return v.is_object();
}

}  // namespace

bool decodeGroupSaveBody(std::string_view body, std::string& origID, GroupRecord& group) {
    boost::json::value v;
    if (!parseObject(body, v)) return false;
    const auto& o = v.get_object();
    if (!stringMember(o, "orig_id", origID)) return false;
    if (const auto* p = o.if_contains("group")) return !fromJSON(*p, group);
    return true;
}

bool decodeGroupActionBody(std::string_view body, std::string& group, std::string& action) {
    boost::json::value v;
    if (!parseObject(body, v)) return false;
    const auto& o = v.get_object();
    return stringMember(o, "group", group) && stringMember(o, "action", action);
}

}  // namespace velmio
