#pragma once
// The one-shot command-line mode that extracts an ISO into the boot root.
#include <string>

namespace velmio {

// Opens the store on dataDir, extracts isoPath into its pxeroot, records the
// image as active and prints the outcome; returns the exit status (0 or 1).
// On a terminal the progress of each file is shown on standard error.
int runExtractISOMode(const std::string& isoPath, const std::string& dataDir);

}  // namespace velmio
