#pragma once
// Decoders of the inventory routes' own request objects. Keys other than
// the ones named are ignored, absent or null ones stay empty; a value of
// the wrong JSON type or text that is not JSON fails the decode.
#include "store/records.hpp"

#include <string>
#include <string_view>

namespace velmio {

// {"orig_id": text, "group": a group record}.
bool decodeGroupSaveBody(std::string_view body, std::string& origID, GroupRecord& group);
// {"group": text, "action": text}.
bool decodeGroupActionBody(std::string_view body, std::string& group, std::string& action);

}  // namespace velmio
