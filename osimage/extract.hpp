#pragma once
// Filling the boot root from an OS image ISO, and its readiness.
#include "platform/error.hpp"

#include <functional>
#include <map>
#include <string>

namespace velmio {

// Progress of an extraction: the ISO path being copied and the bytes done
// of its size. May be empty.
using ExtractProgress = std::function<void(const std::string& isoPath, uint64_t done, uint64_t total)>;

// Copies the boot files out of the image into pxeroot; returns the image's
// version (version.txt, else the ISO's base name without extension).
Result<std::string> ExtractPXEAssetsFromISO(const std::string& isoPath, const std::string& pxeRoot,
                                            const ExtractProgress& progress = {});

struct PXERootStatus {
    bool ready = false;
    std::map<std::string, bool> files;  // the six readiness paths, with "/"
};

PXERootStatus CheckPXERootReady(const std::string& pxeRoot);

}  // namespace velmio
