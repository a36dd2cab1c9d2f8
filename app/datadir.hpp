#pragma once
// The default data directory, and the one-time move of the directory of the
// older layout into its place.
#include <string>

namespace velmio {

inline constexpr const char* kDataDirName = "VelmioServer";
inline constexpr const char* kOldDataDirName = "VureRareraVozuda";
// Base directory when ProgramData is unset or empty: Windows' own default,
// and on Linux /var/lib, where machine-wide state lives.
#ifdef _WIN32
inline constexpr const char* kDefaultBaseDir = "C:\\ProgramData";
#else
inline constexpr const char* kDefaultBaseDir = "/var/lib";
#endif

// The data directory under baseDir (the ProgramData value; empty means the
// default base). When it has no config.json but the older sibling has one,
// the older directory is renamed into place, or, when that fails, its
// config.json alone is copied. Failures are deliberately silent: the new
// directory is returned in every case.
std::string defaultDataDir(const std::string& baseDir);

// Copies src to dst unless dst already exists. Parent directories are made
// with mode 755, the file with mode 600. The copy goes through a temporary
// file renamed into place, so a failed copy never leaves a truncated dst
// that would later pass for a real one. Errors are ignored.
void copyIfMissing(const std::string& src, const std::string& dst);

}  // namespace velmio
