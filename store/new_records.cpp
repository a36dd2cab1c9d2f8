/*
 * Builds fresh client and group records and finds or creates clients in the document's map, where
 * a null entry counts as missing.
 */
#include "store/new_records.hpp"

namespace velmio::newrec {

ClientRecord freshClientRecord(const std::string& mac, const KioskProfile& global) {
    ClientRecord c;
    c.MAC = mac;
    c.PXEMode = "inherit";
    // A copy, so later edits to the global profile do not reach this client.
    c.Custom = global;
    return c;
}

GroupRecord implicitGroupRecord(const std::string& key, const std::string& groupText,
                                const KioskProfile& global) {
    GroupRecord g;
    g.ID = key;
    g.Name = groupText;
    g.UseCustomConfig = false;
    g.PXEMode = "inherit";
    g.Profile = global;
    return g;
}

ClientRecord& findOrCreateClient(persistedData& data, const std::string& mac) {
    auto& slot = data.Clients[mac];
    // An empty slot means either a key that operator[] has just inserted or a stored null.
    if (!slot) slot = freshClientRecord(mac, data.Global);
    return *slot;
}

const ClientRecord* findClient(const persistedData& data, const std::string& mac) {
    auto it = data.Clients.find(mac);
    if (it == data.Clients.end() || !it->second) return nullptr;
    return &*it->second;
}

ClientRecord* findClient(persistedData& data, const std::string& mac) {
    auto it = data.Clients.find(mac);
    if (it == data.Clients.end() || !it->second) return nullptr;
    return &*it->second;
}

}  // namespace velmio::newrec
