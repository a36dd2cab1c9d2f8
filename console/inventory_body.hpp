#pragma once
// Decoders of the inventory routes' own request objects. Keys other than
// the ones named are ignored, absent or null ones stay empty; a value of
// the wrong JSON type fails the decode.
#include "store/records.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velmio {

// {"orig_id": text, "group": a group record}.
bool decodeGroupSaveBody(const boost::json::value& body, std::string& origID, GroupRecord& group);
// {"group": text, "action": text}.
bool decodeGroupActionBody(const boost::json::value& body, std::string& group, std::string& action);

}  // namespace velmio
