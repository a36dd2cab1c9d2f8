#pragma once
// The console's OS image routes and their state: ISO imports (by path and
// by upload) behind one guard, the USB configuration file and the
// preconfigured USB ISO with its cached slot location.
#include "platform/http_router.hpp"
#include "platform/http_types.hpp"
#include "platform/timefmt.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmio {

class Store;

class OSImageService {
public:
    // httpPort gives the boot-image service's active port, which the USB
    // configuration names.
    OSImageService(std::shared_ptr<Store> store, std::function<int()> httpPort);

    std::vector<http::Route> routes();

    // --- ISO import --------------------------------------------------------
    struct ImportStatus {
        bool importing = false;
        std::string message;  // progress text of the running import
    };
    ImportStatus importStatus() const;
    // Takes the import guard with its progress text; false while another
    // console import runs.
    bool beginImport(const char* progress);
    void endImport();
    void handleImportISOPath(http::Request& r, http::ResponseWriter& w);
    void handleUploadISO(http::Request& r, http::ResponseWriter& w);

    // --- USB configuration file --------------------------------------------
    // The velmio.conf text from the global profile and the settings.
    std::string buildUSBConfText(const std::string& language, const std::string& keyboard, const std::string& serverIP);
    // buildUSBConfText with the "lang", "kbd" and "server_ip" of a console
    // download, each defaulting to the global profile or the served address.
    std::string usbConfTextForQuery(const http::Request& r);
    void handleExportUSBConf(http::Request& r, http::ResponseWriter& w);

    // --- preconfigured USB ISO ---------------------------------------------
    struct PreconfISO {
        std::string path;
        int64_t slotOffset = -1;
        int64_t size = 0;
        bool ok = false;
    };
    // The ISO in isos/ that carries a configuration slot (cached per path,
    // modification time and size).
    PreconfISO resolveActivePreconfISO();
    // Whether the preconfigured USB ISO can be exported right now (the
    // console's state shows it).
    bool usbISOReady();
    void handleExportUSBISO(http::Request& r, http::ResponseWriter& w);
    // Replaces the answer of usbISOReady; tests set it.
    std::function<bool()> usbISOReadyOverride;

private:
    std::shared_ptr<Store> store_;
    std::function<int()> httpPort_;

    mutable std::mutex importMu_;
    bool importing_ = false;
    std::string importMsg_;

    std::mutex preconfMu_;
    std::string preconfISOPath_;
    SystemTime preconfModTime_{};
    int64_t preconfSize_ = 0;
    int64_t preconfSlotOff_ = -1;
};

}  // namespace velmio
