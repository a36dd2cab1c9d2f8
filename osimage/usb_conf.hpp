#pragma once
// The "velmio.conf" text that a workstation started from a USB stick reads
// from the stick's root: the global kiosk profile with the language, the
// keyboard layout and the management server chosen for the export.
#include "store/records.hpp"

#include <string>

namespace velmio {

struct USBConfRequest {
    std::string language;  // normalised by the builder
    std::string keyboard;  // normalised by the builder
    std::string serverIP;  // trimmed by the builder; empty leaves out mgmt_server
    int httpPort = 0;      // the boot HTTP service's current port
};

// One "key = value" line per entry, LF line ends, values written as stored
// (no quoting). The settings' adapter override for the server address
// replaces the default server, domain and gateway where it has them.
std::string usbConfText(const KioskProfile& global, const ServerSettings& settings, const USBConfRequest& req);

}  // namespace velmio
