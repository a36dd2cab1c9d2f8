/*
 * Scans the folder once, keeps a pointer to the best candidate and hands that single file to the
 * extractor; if it fails, no older image is tried.
 */
#include "osimage/auto_import.hpp"

#include "osimage/extract.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace velmio {

void autoImportISOIfPresent(Store& store, const std::string& dataDir) {
    const std::string isosDir = platform::joinPath(dataDir, "isos");
    auto entries = platform::listDirectory(isosDir);
    if (!entries) return;

    // Name order; a later entry wins only when strictly newer.
    const platform::DirEntry* picked = nullptr;
    for (const auto& e : *entries) {
        std::string lower = unicodeLower(e.name);
        // The length test comes first because size() - 4 would wrap around on a shorter name:
        // "OS.ISO" passes as "os.iso", "iso" is skipped.
        if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".iso") != 0) continue;
        if (!e.infoOk || e.info.isDir()) continue;
        // picked points into entries, so that list must stay unchanged until the last use of
        // picked->name.
        if (!picked || e.info.modTime > picked->info.modTime) picked = &e;
    }
    if (!picked) return;

    auto version = ExtractPXEAssetsFromISO(platform::joinPath(isosDir, picked->name), platform::joinPath(dataDir, "pxeroot"));
    if (!version) return;
    (void)store.SetActiveISO(*version, picked->name);
    store.AddEvent("info",
                   fmt::format("Immagine ISO importata automaticamente all'avvio: {} (v.{})", picked->name, *version));
}

}  // namespace velmio
