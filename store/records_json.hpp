#pragma once
// JSON form of the records: encoding in declaration order with the
// omit-when-empty keys, and decoding that ignores unknown keys, leaves
// absent keys at their empty values and fails on a value of the wrong JSON
// type (with a message naming the key, as "json: cannot unmarshal ...").
#include "platform/error.hpp"
#include "platform/json_text.hpp"
#include "store/records.hpp"

namespace velmio {

namespace bj = boost::json;

bj::object toJSON(const AdapterProfileOverride& r);
bj::object toJSON(const ServerSettings& r);
bj::object toJSON(const KioskProfile& r);
bj::object toJSON(const GroupRecord& r);
bj::object toJSON(const ClientRecord& r);
bj::object toJSON(const EventLogEntry& r);
bj::object toJSON(const persistedData& r);
bj::object toJSON(const ConfigBackup& r);

// The same JSON written straight to text: equal to json::encodeIndented (or
// encodeCompact) of toJSON(r), without building the values first (the save
// of a large inventory spends most of its time there). No final line feed.
std::string toJSONText(const ServerSettings& r, bool indented);
std::string toJSONText(const KioskProfile& r, bool indented);
std::string toJSONText(const GroupRecord& r, bool indented);
std::string toJSONText(const ClientRecord& r, bool indented);
std::string toJSONText(const persistedData& r, bool indented);
std::string toJSONText(const ConfigBackup& r, bool indented);

// Decoders fill `out` from `v`, starting from the values already in `out`
// (pass an empty record for the "absent keys stay empty" rule). A JSON null
// leaves the target unchanged.
Error fromJSON(const bj::value& v, AdapterProfileOverride& out);
Error fromJSON(const bj::value& v, ServerSettings& out);
Error fromJSON(const bj::value& v, KioskProfile& out);
Error fromJSON(const bj::value& v, GroupRecord& out);
Error fromJSON(const bj::value& v, ClientRecord& out);
Error fromJSON(const bj::value& v, persistedData& out);
Error fromJSON(const bj::value& v, ConfigBackup& out);

// Empty records as a decoder's starting point (all empty, false or zero).
ServerSettings emptyServerSettings();
GroupRecord emptyGroupRecord();
ClientRecord emptyClientRecord();
persistedData emptyPersistedData();
ConfigBackup emptyConfigBackup();

// Parses text and decodes it into a record in one step; the error is the
// syntax error or the first type mismatch.
template <class T>
Error decodeJSONText(std::string_view text, T& out) {
    bj::value v;
    std::string err;
    if (!json::parse(text, v, err)) return Error::make(err);
    return fromJSON(v, out);
}

}  // namespace velmio
