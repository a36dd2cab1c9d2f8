/*
 * Runs one extraction from start to exit status: the store is opened first, the extractor then
 * fills the boot root while a callback redraws a percentage line, and the image is recorded only
 * after success. Errors and progress go to standard error, the final success line to standard
 * output.
 */
#include "osimage/extract_cli.hpp"

#include "osimage/extract.hpp"
#include "platform/process.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

namespace velmio {

namespace {

// "D/pxeroot" written the way the data directory was given, cleaned of
// doubled slashes and "." parts.
std::string pxeRootOf(const std::string& dataDir) {
    // Works on the text alone: "data//./" gives "data/pxeroot", and a relative path stays
    // relative.
    std::string p = (std::filesystem::path(dataDir) / "pxeroot").lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// A one-line progress display, redrawn only when the percentage moves.
class TerminalProgress {
public:
    void update(const std::string& isoPath, uint64_t done, uint64_t total) {
        // An empty file counts as 100, which avoids a division by zero; 2 of 3 bytes give 66.
        int pct = total == 0 ? 100 : int(done * 100 / total);
        if (isoPath == file_ && pct == pct_) return;
        if (isoPath != file_ && !file_.empty()) std::fputc('\n', stderr);
        file_ = isoPath;
        pct_ = pct;
        std::fprintf(stderr, "\r%s %3d%%", isoPath.c_str(), pct);
        std::fflush(stderr);
    }
    void finish() {
        // With nothing drawn file_ is still empty, so redirected output gets no stray newline.
        if (!file_.empty()) std::fputc('\n', stderr);
        file_.clear();
    }

private:
    std::string file_;
    int pct_ = -1;
};

}  // namespace

int runExtractISOMode(const std::string& isoPath, const std::string& dataDir) {
    auto store = Store::NewStore(dataDir);
    if (!store) {
        fmt::print(stderr, "Errore apertura data-dir: {}\n", store.error().text());
        return 1;
    }
    std::string pxeRoot = pxeRootOf(dataDir);

    TerminalProgress shown;
    ExtractProgress progress;
    if (platform::standardErrorIsTerminal()) {
        progress = [&](const std::string& p, uint64_t done, uint64_t total) { shown.update(p, done, total); };
    }
    auto version = ExtractPXEAssetsFromISO(isoPath, pxeRoot, progress);
    // Comes before the error check so that the message starts on its own line, not behind the
    // percentage.
    shown.finish();
    if (!version) {
        fmt::print(stderr, "Errore estrazione ISO: {}\n", version.error().text());
        return 1;
    }
    (void)(*store)->SetActiveISO(*version, isoPath);
    fmt::print("Estrazione completata con successo (versione {}) in {}\n", *version, pxeRoot);
    std::fflush(stdout);
    return 0;
}

}  // namespace velmio
