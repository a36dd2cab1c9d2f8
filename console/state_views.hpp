#pragma once
// The console's views of the inventory records: the record's own keys in
// declaration order followed by the values the console derives from them.
#include "console/release_check.hpp"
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

// The release check's keys shared by the state and the update check:
// server_version, latest_server_version, latest_os_version,
// latest_release_url and the two *_update_available flags.
void putReleaseFields(boost::json::object& o, const LatestRelease& latest, const std::string& serverVersion,
                      const std::string& activeISOVersion);

}  // namespace velmio
