#pragma once
// The effective configuration handed to a workstation and its revision.
#include "store/records.hpp"
#include "store/store.hpp"

#include <string>

namespace velmio {

// Builds the 30-key map from the effective profile, the stored global
// profile (the only source of the VNC values), the resolved language and
// keyboard and the host name.
EffectiveConfig buildEffectiveConfig(const KioskProfile& e, const KioskProfile& global, const std::string& language,
                                     const std::string& keyboard, const std::string& hostname);
// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the compact
// JSON of the map (keys ascending, HTML-sensitive characters escaped).
std::string effectiveConfigRevision(const EffectiveConfig& cfg);

}  // namespace velmio
