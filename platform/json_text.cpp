/*
 * Turns Boost.JSON values into text and back. encodeCompact and encodeIndented both start the
 * recursive encodeValue at level 0 with an empty string, and that function appends to the one
 * buffer while it walks the tree. Strings and member names both pass through appendQuoted, so the
 * same escapes apply to each. Member order is taken as stored, so a caller who needs sorted keys
 * runs sortedObject before encoding.
 */
#include "platform/json_text.hpp"

#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velmio::json {

namespace {

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
    out += "\\u";
    out.push_back(kHex[(v >> 12) & 15]);
    out.push_back(kHex[(v >> 8) & 15]);
    out.push_back(kHex[(v >> 4) & 15]);
    out.push_back(kHex[v & 15]);
}

// indent counts nesting levels, not spaces, and matters only when pretty is set. Children go one
// level deeper and the closing bracket returns to the container's own level: in {"a":[1]} the name
// gets 2 spaces, the 1 gets 4 and the ] gets 2. Recursion depth equals the nesting of the value.
void encodeValue(std::string& out, const bj::value& v, int indent, bool pretty) {
    switch (v.kind()) {
    case bj::kind::null: out += "null"; break;
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case bj::kind::int64: out += fmt::format("{}", v.get_int64()); break;
    case bj::kind::uint64: out += fmt::format("{}", v.get_uint64()); break;
    case bj::kind::double_: out += bj::serialize(v); break;
    case bj::kind::string: appendQuoted(out, v.get_string()); break;
    case bj::kind::array: {
        const auto& a = v.get_array();
        if (a.empty()) { out += "[]"; break; }
        out.push_back('[');
        bool first = true;
        for (const auto& e : a) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) { out.push_back('\n'); out.append(size_t(indent + 1) * 2, ' '); }
            encodeValue(out, e, indent + 1, pretty);
        }
        if (pretty) { out.push_back('\n'); out.append(size_t(indent) * 2, ' '); }
        out.push_back(']');
        break;
    }
    case bj::kind::object: {
        const auto& o = v.get_object();
        if (o.empty()) { out += "{}"; break; }
        out.push_back('{');
        bool first = true;
        for (const auto& kv : o) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) { out.push_back('\n'); out.append(size_t(indent + 1) * 2, ' '); }
            appendQuoted(out, kv.key());
            out.push_back(':');
            if (pretty) out.push_back(' ');
            encodeValue(out, kv.value(), indent + 1, pretty);
        }
        if (pretty) { out.push_back('\n'); out.append(size_t(indent) * 2, ' '); }
        out.push_back('}');
        break;
    }
    }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<': case '>': case '&': appendU(out, c); break;
            default:
                if (c < 0x20) appendU(out, c);
                else out.push_back(char(c));
            }
            ++i;
            continue;
        }
        char32_t cp;
        size_t len;
        // A failed decode costs one byte and yields one replacement, then decoding resumes at the
        // next byte, so valid text after a bad byte survives.
        if (!decodeUTF8(s.substr(i), cp, len)) {
            out += "\\ufffd";
            i += 1;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) appendU(out, unsigned(cp));
        else out.append(s.substr(i, len));
        i += len;
    }
    out.push_back('"');
}

std::string encodeCompact(const bj::value& v) {
    std::string out;
    encodeValue(out, v, 0, false);
    return out;
}

std::string encodeIndented(const bj::value& v) {
    std::string out;
    encodeValue(out, v, 0, true);
    return out;
}

// Sorts pointers rather than members, so values are copied once, into out; obj must stay unchanged
// meanwhile. Nested objects keep their own order.
bj::object sortedObject(const bj::object& obj) {
    std::vector<const bj::key_value_pair*> items;
    items.reserve(obj.size());
    for (const auto& kv : obj) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    bj::object out;
    out.reserve(items.size());
    for (auto* kv : items) out.emplace(kv->key(), kv->value());
    return out;
}

bool parse(std::string_view text, bj::value& out, std::string& err) {
    boost::system::error_code ec;
    bj::parse_options opt;
    // Boost.JSON stops at 32 levels by default; deeper documents need this raised limit.
    opt.max_depth = 10000;
    // out is overwritten even when parsing fails, whereas err is written only on failure.
    out = bj::parse(text, ec, {}, opt);
    if (ec) {
        // Text such as [1, ends too early, while {} x has something left after a complete value.
        if (ec == bj::error::incomplete) {
            err = "unexpected end of JSON input";
        } else if (ec == bj::error::extra_data) {
            err = "invalid character after top-level value";
        } else {
            err = "invalid character: " + ec.message();
        }
        return false;
    }
    return true;
}

}  // namespace velmio::json
