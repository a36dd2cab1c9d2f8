#pragma once
// Server mode: runs every service on the data directory until the process
// is told to stop (SIGINT or SIGTERM).
#include "console/release_check.hpp"

#include <string>

namespace velmio {

// Called after the banner has been printed. `console` is the flag of the
// same name (foreground instead of a system service). Returns the exit
// status: 0 after a clean stop; 1 after "Errore avvio server: ..." has been
// written to standard error. `release`: where the release check looks.
int runServerMode(const std::string& dataDir, bool console, const ReleaseEndpoints& release = {});

}  // namespace velmio
