/*
 * Binds the console's image routes to their handlers and keeps the import guard, a flag and its
 * progress text under one mutex. A caller that got true from beginImport must reach endImport on
 * every path, or later imports stay refused.
 */
#include "osimage/os_image.hpp"

namespace velmio {

OSImageService::OSImageService(std::shared_ptr<Store> store, std::function<int()> httpPort)
    : store_(std::move(store)), httpPort_(std::move(httpPort)) {}

std::vector<http::Route> OSImageService::routes() {
    auto bind = [this](auto m) { return http::memberHandler(this, m); };
    using http::Access;
    return {
        {"/api/admin/export-usb-conf", {}, Access::Console, bind(&OSImageService::handleExportUSBConf), false},
        {"/api/admin/export-usb-iso", {}, Access::Console, bind(&OSImageService::handleExportUSBISO), false},
        {"/api/admin/import-iso-path", {"POST"}, Access::Console, bind(&OSImageService::handleImportISOPath)},
        {"/api/admin/upload-iso", {"POST"}, Access::Console, bind(&OSImageService::handleUploadISO)},
    };
}

OSImageService::ImportStatus OSImageService::importStatus() const {
    std::lock_guard lk(importMu_);
    return {importing_, importMsg_};
}

bool OSImageService::beginImport(const char* progress) {
    std::lock_guard lk(importMu_);
    // A refused call leaves the running import's text alone; its caller must not call endImport,
    // which would free the other import's guard.
    if (importing_) return false;
    importing_ = true;
    importMsg_ = progress;
    return true;
}

void OSImageService::endImport() {
    std::lock_guard lk(importMu_);
    importing_ = false;
    importMsg_.clear();
}

// Without the override, a new or changed image is scanned for its slot here.
bool OSImageService::usbISOReady() { return usbISOReadyOverride ? usbISOReadyOverride() : resolveActivePreconfISO().ok; }

}  // namespace velmio
