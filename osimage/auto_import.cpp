#include "osimage/auto_import.hpp"

#include "osimage/extract.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace velmio {

namespace {

std::vector<std::string> listNames(const std::string& dir, bool& ok) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    ok = d != nullptr;
    if (!d) return names;
    while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool laterThan(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

void autoImportISOIfPresent(Store& store, const std::string& dataDir) {
    std::string isosDir = dataDir + "/isos";
    bool listed = false;
    auto names = listNames(isosDir, listed);
    if (!listed) return;

    std::string picked;
    struct timespec pickedTime {};
    for (const auto& name : names) {
        std::string lower = unicodeLower(name);
        if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".iso") != 0) continue;
        struct stat st {};
        if (::stat((isosDir + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) continue;
        if (picked.empty() || laterThan(st.st_mtim, pickedTime)) {
            picked = name;
            pickedTime = st.st_mtim;
        }
    }
    if (picked.empty()) return;

    auto version = ExtractPXEAssetsFromISO(isosDir + "/" + picked, dataDir + "/pxeroot");
    if (!version) return;
    (void)store.SetActiveISO(*version, picked);
    store.AddEvent("info", fmt::format("Immagine ISO importata automaticamente all'avvio: {} (v.{})", picked, *version));
}

}  // namespace velmio
