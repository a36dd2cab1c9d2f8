#pragma once
// Value normalisers applied everywhere a MAC, language, keyboard, locale,
// group name, bind list or host name enters the system. Pure functions.
#include <string>
#include <string_view>
#include <vector>

namespace velmio {

// "AA:BB:CC:DD:EE:FF", or empty for an unusable address.
std::string NormalizeMAC(std::string_view s);
// One of "de", "en", "es", "fr", "it", "pt"; "it" by default.
std::string NormalizeLanguage(std::string_view s);
// One of "be", "ch", "de", "es", "fr", "gb", "it", "pt", "us"; "it" by default.
std::string NormalizeKeyboardLayout(std::string_view s);
// "it_IT.UTF-8" and the like.
std::string LocaleForLanguage(std::string_view s);
// Trimmed, Unicode lower-cased group name; empty means no group.
std::string NormalizeGroupKey(std::string_view s);
// The bind list derived from bind_ip and bind_ips.
std::vector<std::string> NormalizeBindIPs(std::string_view bindIP, const std::vector<std::string>& bindIPs);
// "auto", the single address, or "multi" for a bind list.
std::string bindIPMarker(const std::vector<std::string>& bindList);
// A host name of at most 63 bytes, possibly empty.
std::string sanitizeHostname(std::string_view s);
// Clamps a volume to 0-100.
int64_t clampVolume(int64_t v);
// Parses a strictly dotted IPv4 address (no leading zeros); returns false
// when the text is not one. IPv4-mapped IPv6 forms ("::ffff:1.2.3.4") are
// accepted and reduced to their IPv4 form, other IPv6 addresses refused.
bool parseIPv4Text(std::string_view s, std::string& dotted);

}  // namespace velmio
