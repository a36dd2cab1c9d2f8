#pragma once
// JSON form of the records: encoding in declaration order with the
// omit-when-empty keys, and decoding that ignores unknown keys, leaves
// absent keys at their empty values and fails on a value of the wrong JSON
// type (with a message naming the key, as "json: cannot unmarshal ...").
#include "platform/error.hpp"
#include "platform/json_text.hpp"
#include "store/records.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// The fields of a kiosk profile as the document names them, in its order,
// each value as JSON: the one list of the kiosk keys, for whatever shows a
// profile by key.
void forEachProfileField(const KioskProfile& p, const std::function<void(std::string_view, bj::value)>& f);
// The key of one member ("enable_vnc" for &KioskProfile::EnableVNC).
std::string_view profileKey(bool KioskProfile::*member);
std::string_view profileKey(std::string KioskProfile::*member);
std::string_view profileKey(int64_t KioskProfile::*member);

// The text of config.json (indented, no final line feed) built from the
// text of each workstation record kept since the previous call: only the
// records marked changed since then are encoded again, so a save of a large
// inventory costs one write of the text instead of one encoding of it. The
// pieces put together are byte for byte toJSONText(d, true).
class DocumentTextCache {
public:
    // The document's text in order, as pieces that point into the cache:
    // valid until its next call of pieces().
    using Pieces = std::vector<std::string_view>;

    // The record under this key in Clients changed, was added or removed.
    void markClientChanged(const std::string& key);
    // Any number of records changed (bulk edits, a restore, a new document).
    void markAllClientsChanged();
    // The caller keeps d unchanged during the call, and is the only user of
    // the cache from then until it is done with out (marking excepted).
    void pieces(const persistedData& d, Pieces& out);

private:
    // A record's text as it stands in the document after the record before
    // it (comma, line break, indentation, "KEY": {...}), and where it goes
    // in layout_.
    struct ClientText {
        std::string text;
        size_t piece = 0;
    };
    void encodeClient(const std::string& key, const std::optional<ClientRecord>& value, std::string& out);
    std::string_view pieceOf(const ClientText& c) const;
    // Lays the records out again, in key order.
    void layOut();

    std::map<std::string, ClientText> clients_;
    std::set<std::string> changed_;
    bool allChanged_ = true;
    // The pieces of the last call: kept, so that a call that adds or
    // removes no record only replaces the pieces of the records it changed.
    Pieces layout_;
    // The text around the workstation records, and where they go in it.
    std::string frame_;
    size_t clientsAt_ = 0;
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
