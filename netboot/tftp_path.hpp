#pragma once
// Cleans a file name asked for by a booting workstation (over TFTP or the
// boot-image HTTP service) into a path relative to the boot root that can
// never climb out of it.
#include <string>
#include <string_view>

namespace velmio {

// Backslashes become slashes, surrounding white space and leading slashes
// go, "." and ".." are resolved lexically with ".." stopping at the root.
// Returns the cleaned relative path with its letter case as sent, or an
// empty string when nothing usable is left.
std::string sanitizeTFTPPath(std::string_view name);

}  // namespace velmio
