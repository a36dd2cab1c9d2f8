#pragma once
// JSON form of the records: encoding in declaration order with the
// omit-when-empty keys, and decoding that ignores unknown keys, leaves
// absent keys at their empty values and fails on a value of the wrong JSON
// type (with a message naming the key, as "json: cannot unmarshal ...").
#include "platform/error.hpp"
#include "platform/json_text.hpp"
#include "store/records.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

// The text of config.json (indented, no final line feed) built from the
// text of each workstation record kept since the previous call: only the
// records marked changed since then are encoded again, so a save of a large
// inventory costs one copy of the text instead of one encoding of it. The
// output is byte for byte toJSONText(d, true).
class DocumentTextCache {
public:
    // What a writer needs to produce the text without access to the
    // document: the text around the workstation records and the text of
    // each record, in order, shared with the cache.
    struct Snapshot {
        std::string head;  // up to the value of "clients"
        std::vector<std::shared_ptr<const std::string>> clients;
        std::string tail;  // after the value of "clients"
        // Writes the text into out, reusing its storage.
        void writeTo(std::string& out) const;
        // The text as pieces in order, pointing into this snapshot.
        std::vector<std::string_view> pieces() const;
    };

    // The record under this key in Clients changed, was added or removed.
    void markClientChanged(const std::string& key);
    // Any number of records changed (bulk edits, a restore, a new document).
    void markAllClientsChanged();
    // The caller keeps d unchanged during the call (and is the only user
    // of the cache then); the snapshot stays valid after d changes.
    Snapshot snapshot(const persistedData& d);
    void text(const persistedData& d, std::string& out) { snapshot(d).writeTo(out); }

private:
    // Each record's text with its key, as it stands in the document:
    // line break, indentation, "KEY": {...}.
    std::map<std::string, std::shared_ptr<const std::string>> clients_;
    std::set<std::string> changed_;
    bool allChanged_ = true;
    std::string scratch_;
};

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
