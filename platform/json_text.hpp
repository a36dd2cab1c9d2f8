#pragma once
// JSON text with the encoding rules of the whole system:
//  - object members come out in the order they are stored (records are built
//    in declaration order; maps are built in ascending key order, see
//    sortedObject);
//  - "<", ">" and "&" become \u003c, \u003e and \u0026, U+2028 and U+2029
//    are escaped, invalid UTF-8 becomes U+FFFD;
//  - files use two-space indentation, replies and hashes the compact form.
#include <boost/json.hpp>

#include <string>
#include <string_view>

namespace velmio::json {

namespace bj = boost::json;

// Compact form, no final line feed.
std::string encodeCompact(const bj::value& v);
// Two-space indented form ("key": value), no final line feed; empty objects
// and arrays are written as {} and [].
std::string encodeIndented(const bj::value& v);
// Appends s as a quoted JSON string with the escapes above.
void appendQuoted(std::string& out, std::string_view s);

// A copy of obj with its members in ascending byte order of their keys:
// the form of an object built from a map.
bj::object sortedObject(const bj::object& obj);

// Parses one JSON value; the error text follows Go's decoder where callers
// show it ("unexpected end of JSON input", "invalid character ...").
bool parse(std::string_view text, bj::value& out, std::string& err);

}  // namespace velmio::json
