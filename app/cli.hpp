#pragma once
// Program entry: flags, default data directory and the run modes.
#include "app/flags.hpp"

#include <cstdint>
#include <string>

namespace velmio {

struct CliOptions {
    std::string dataDir;
    bool console = false;
    bool openAdmin = false;
    int64_t setHTTPPort = 0;
    int64_t setAdminPort = 0;
    std::string extractISO;
    std::string releaseManifestURL;
    std::string releaseDownloadURL;
};

// The six flags, in the order of the usage listing.
void defineFlags(FlagSet& fs, CliOptions& opt, const std::string& defaultDataDir);

// Performs the one mode the options select and returns the exit status.
int runMode(const CliOptions& opt);

int runMain(int argc, char** argv);

}  // namespace velmio
