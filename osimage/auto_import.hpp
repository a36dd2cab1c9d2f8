#pragma once
// The import run at start when the boot root is not ready: the newest ISO
// file of the data directory's isos folder is extracted into pxeroot.
#include <string>

namespace velmio {

class Store;

// Picks the .iso file (any letter case) of dataDir/isos with the latest
// modification time (the first in name order among equal times), extracts
// it, records it as the active image and adds an info event. Failures are
// silent: the boot root simply stays not ready.
void autoImportISOIfPresent(Store& store, const std::string& dataDir);

}  // namespace velmio
