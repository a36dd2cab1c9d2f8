#pragma once
// New records the store makes on its own: a workstation seen for the first
// time and the group a workstation names when no such group exists yet.
#include "store/records.hpp"

#include <string>

namespace velmio::newrec {

// MAC as given (already normalised), "inherit" boot mode, a copy of the
// global profile as its custom profile, everything else empty.
ClientRecord freshClientRecord(const std::string& mac, const KioskProfile& global);
// The group record for a group key that a workstation names (groupText is
// the workstation's trimmed group text).
GroupRecord implicitGroupRecord(const std::string& key, const std::string& groupText,
                                const KioskProfile& global);
// The workstation under the MAC key, created (or put in place of a null
// entry) when missing. The reference stays valid until the map changes.
ClientRecord& findOrCreateClient(persistedData& data, const std::string& mac);
// The non-null workstation under the MAC key, or nullptr.
const ClientRecord* findClient(const persistedData& data, const std::string& mac);
ClientRecord* findClient(persistedData& data, const std::string& mac);

}  // namespace velmio::newrec
