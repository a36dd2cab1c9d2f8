#pragma once
// The console's views of the inventory records: the record's own keys in
// declaration order followed by the values the console derives from them.
#include "platform/timefmt.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

#include <boost/json.hpp>

#include <vector>

namespace velmio {

// A workstation counts as online this long after its last contact.
inline constexpr auto kClientOnlineWindow = std::chrono::seconds(65);

// The record plus online, last_seen_fmt and the effective VNC values;
// moment is the one snapshot time used for every client of a reply.
boost::json::object clientView(const ClientRecord& c, const VNCTarget& vnc, SystemTime moment);
// The record plus client_count: the clients whose group key is its id.
boost::json::object groupView(const GroupRecord& g, const std::vector<ClientRecord>& clients);

}  // namespace velmio
