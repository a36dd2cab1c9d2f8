#pragma once
// Small UTF-8 helpers shared by the JSON writer, the message helpers and
// the case-insensitive lookups.
#include <string>
#include <string_view>

namespace velmio {

// Decodes one code point at the start of s. Returns false (len 1) for an
// invalid or truncated sequence.
bool decodeUTF8(std::string_view s, char32_t& cp, size_t& len);
void appendUTF8(std::string& out, char32_t cp);
// Trims ASCII and Unicode white space at both ends (as Go's strings.TrimSpace).
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);
// s with every CR and LF replaced by a blank: a value written into a
// line-based file cannot add lines of its own.
std::string singleLine(std::string_view s);
// ASCII-only case changes.
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
// Unicode lower-casing of the simple (one to one) mappings.
std::string unicodeLower(std::string_view s);
// Unicode simple case folding, for case-insensitive comparisons.
std::string foldCase(std::string_view s);

}  // namespace velmio
