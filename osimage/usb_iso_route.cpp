// The console's download of the preconfigured USB ISO: the OS image of the
// isos folder streamed with its configuration slot filled in.
#include "osimage/os_image.hpp"
#include "osimage/preconf_slot.hpp"
#include "platform/fs.hpp"
#include "platform/http_reply.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <fmt/format.h>


namespace velmio {

namespace {

// Smaller files cannot hold a slot behind anything else.
constexpr int64_t kMinPreconfISOSize = kPreconfSlotSize + 1;

struct Candidate {
    std::string path;
    SystemTime modTime{};
    int64_t size = 0;
};

bool usableFile(const std::string& path, const platform::FileInfo& info, Candidate& out) {
    if (info.isDir() || int64_t(info.size) < kMinPreconfISOSize) return false;
    out = {path, info.modTime, int64_t(info.size)};
    return true;
}

bool endsWithISO(const std::string& name) {
    const std::string lower = unicodeLower(name);
    return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".iso") == 0;
}

// "active.iso" when usable, else the newest other usable image (the first
// in name order among equal times). The upload in progress never counts.
bool pickPreconfCandidate(const std::string& isosDir, Candidate& out) {
    const std::string active = platform::joinPath(isosDir, "active.iso");
    if (auto info = platform::statPath(active); info && usableFile(active, *info, out)) return true;
    auto entries = platform::listDirectory(isosDir);
    if (!entries) return false;
    bool found = false;
    for (const auto& e : *entries) {
        if (e.name == "upload_staging.iso" || !endsWithISO(e.name) || !e.infoOk) continue;
        Candidate c;
        if (!usableFile(platform::joinPath(isosDir, e.name), e.info, c)) continue;
        if (!found || c.modTime > out.modTime) {
            out = std::move(c);
            found = true;
        }
    }
    return found;
}

}  // namespace

OSImageService::PreconfISO OSImageService::resolveActivePreconfISO() {
    Candidate c;
    if (!pickPreconfCandidate(store_->DataDir() + "/isos", c)) return {};

    std::lock_guard lk(preconfMu_);
    if (c.path == preconfISOPath_ && c.modTime == preconfModTime_ && c.size == preconfSize_)
        return {c.path, preconfSlotOff_, c.size, preconfSlotOff_ >= 0};

    auto off = FindPreconfSlotOffset(c.path);
    preconfISOPath_ = c.path;
    preconfModTime_ = c.modTime;
    preconfSize_ = c.size;
    preconfSlotOff_ = off ? *off : -1;
    return {c.path, preconfSlotOff_, c.size, off.ok()};
}

void OSImageService::handleExportUSBISO(http::Request& r, http::ResponseWriter& w) {
    const PreconfISO iso = resolveActivePreconfISO();
    if (!iso.ok) {
        http::writeError(w, "Nessuna immagine ISO compatibile disponibile sul server: carica prima una ISO Velmio recente.",
                         404);
        return;
    }

    const std::string conf = usbConfTextForQuery(r);

    const ServerSettings settings = store_->GetSettings();
    std::string version = trimmed(settings.ActiveISOVersion);
    if (version.empty()) version = "custom";
    const std::string fileName = fmt::format("velmio-os-{}-usb.iso", version);

    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", fileName));
    w.header().set("Content-Length", std::to_string(iso.size));
    w.writeHeader(200);
    // The image goes out before the handler returns (flush), so that a
    // download the client gives up is reported here.
    Error e = StreamPreconfiguredISO(iso.path, iso.slotOffset, conf, w);
    if (!e) e = w.flush();
    if (e) store_->AddEvent("warn", fmt::format("Errore durante export ISO USB preconfigurata: {}", e.text()));
}

}  // namespace velmio
