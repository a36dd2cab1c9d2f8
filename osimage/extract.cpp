#include "osimage/extract.hpp"

#include "osimage/iso_reader.hpp"
#include "osimage/iso_source.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

#include <array>
#include <vector>

namespace velmio {

namespace {

struct BootAsset {
    const char* isoPath;
    const char* rootPath;
    bool required;
};

// Processed in this order: the EFI fallback must come after the loader it
// stands in for, and version.txt is read back after the copy.
constexpr std::array<BootAsset, 9> kBootAssets{{
    {"/boot/vmlinuz", "boot/vmlinuz", true},
    {"/boot/initrd.img", "boot/initrd.img", true},
    {"/live/filesystem.squashfs", "live/filesystem.squashfs", true},
    {"/pxe/lpxelinux.0", "lpxelinux.0", false},
    {"/pxe/ldlinux.c32", "ldlinux.c32", false},
    {"/pxe/bootx64.efi", "bootx64.efi", false},
    {"/pxe/bootia32.efi", "bootia32.efi", false},
    {"/EFI/BOOT/BOOTX64.EFI", "efi_fallback_bootx64.efi", false},
    {"/pxe/version.txt", "version.txt", false},
}};

constexpr std::array<const char*, 6> kReadinessFiles{
    "boot/vmlinuz", "boot/initrd.img", "live/filesystem.squashfs", "lpxelinux.0", "ldlinux.c32", "bootx64.efi",
};

// A version text is one short line; the cap keeps a hostile image from
// making us read a huge file into memory.
constexpr size_t kMaxVersionBytes = 64 * 1024;

using platform::joinPath;

bool exists(const std::string& path) { return platform::statPath(path).ok(); }

// The trimmed content of a small text file; empty when unreadable.
std::string readVersionFile(const std::string& path) {
    auto text = platform::readFile(path, kMaxVersionBytes);
    return text ? trimmed(*text) : std::string();
}

// The image's base name without its extension (from the last ".").
std::string versionFromFileName(std::string_view isoPath) {
    const auto seps = platform::kPathSeparators;
    while (isoPath.size() > 1 && seps.find(isoPath.back()) != std::string_view::npos) isoPath.remove_suffix(1);
    auto slash = isoPath.find_last_of(seps);
    std::string_view base = slash == std::string_view::npos ? isoPath : isoPath.substr(slash + 1);
    if (auto dot = base.find_last_of('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    return std::string(base);
}

// The files of one import, written beside their final names until every
// one is complete. Whatever is not swapped in is removed again, together
// with the folders made for it, so a failed import leaves the boot root as
// it was.
class StagedFiles {
public:
    explicit StagedFiles(std::string root) : root_(std::move(root)) {}
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    ~StagedFiles() {
        for (const auto& f : files_) (void)platform::removePath(f.tmp);
        for (auto d = madeDirs_.rbegin(); d != madeDirs_.rend(); ++d) (void)platform::removePath(*d);
    }

    // The temporary path for rel, its folders made.
    Result<std::string> add(const std::string& rel) {
        const std::string dest = joinPath(root_, rel);
        if (Error e = makeParents(platform::parentDir(dest))) return e;
        files_.push_back({dest + ".tmp", dest});
        return files_.back().tmp;
    }

    // Renames every staged file over its final name. A folder in the way of
    // one is found before anything moves; after that a rename fails only
    // for a fault of the disk itself.
    Error swapIn() {
        for (const auto& f : files_) {
            if (auto info = platform::statPath(f.dest); info && info->isDir())
                return platform::renamePath(f.tmp, f.dest);  // fails with the reason, before anything moved
        }
        for (const auto& f : files_) {
            if (Error e = platform::renamePath(f.tmp, f.dest)) return e;
        }
        files_.clear();
        madeDirs_.clear();
        return {};
    }

private:
    struct Staged {
        std::string tmp, dest;
    };

    // Like makeDirAll, remembering the folders that did not exist yet.
    Error makeParents(const std::string& dir) {
        if (exists(dir)) return platform::makeDirAll(dir, 0755);
        if (Error e = makeParents(platform::parentDir(dir))) return e;
        if (Error e = platform::makeDirAll(dir, 0755)) return e;
        madeDirs_.push_back(dir);
        return {};
    }

    std::string root_;
    std::vector<Staged> files_;
    std::vector<std::string> madeDirs_;
};

}  // namespace

Result<std::string> ExtractPXEAssetsFromISO(const std::string& isoPath, const std::string& pxeRoot,
                                            const ExtractProgress& progress) {
    ISOFile img;
    if (Error e = img.open(isoPath)) return errorf("impossibile aprire il file ISO: {}", e);
    auto root = findPrimaryVolumeRoot(img);
    if (!root) return root.error();

    StagedFiles staged(pxeRoot);
    for (const auto& asset : kBootAssets) {
        auto entry = lookupISOPath(img, root->lba, root->size, asset.isoPath);
        if (!entry) {
            // An optional file missing from the image keeps whatever an
            // earlier import left under that name.
            if (!asset.required) continue;
            return errorf("file obbligatorio {} non trovato nell'ISO ({})", asset.isoPath, entry.error().text());
        }
        auto tmp = staged.add(asset.rootPath);
        if (!tmp) return tmp.error();

        uint64_t total = isoEntrySize(*entry);
        CopyProgress step;
        if (progress) {
            progress(asset.isoPath, 0, total);
            step = [&](uint64_t done) { progress(asset.isoPath, done, total); };
        }
        if (Error e = extractISOEntry(img, *entry, *tmp, step))
            return errorf("errore estrazione {}: {}", asset.isoPath, e);
        // The copy reports every short read; the size on disk is checked
        // too, as the one thing the swap relies on.
        auto written = platform::statPath(*tmp);
        if (!written) return errorf("errore estrazione {}: {}", asset.isoPath, written.error());
        if (written->size != total)
            return errorf("errore estrazione {}: scritti {} byte su {}", asset.isoPath, written->size, total);
    }
    // rename replaces each old file in one step, so the TFTP and HTTP
    // services serving from the boot root see the old file or the new one,
    // never a gap.
    if (Error e = staged.swapIn()) return e;

    // Images without a PXE GRUB build carry the removable-media loader; it
    // serves as bootx64.efi only when nothing better is in place.
    std::string efi = joinPath(pxeRoot, "bootx64.efi");
    std::string efiFallback = joinPath(pxeRoot, "efi_fallback_bootx64.efi");
    if (!exists(efi) && exists(efiFallback)) (void)platform::renamePath(efiFallback, efi);
    if (exists(efi)) (void)platform::removePath(efiFallback);

    std::string version = readVersionFile(joinPath(pxeRoot, "version.txt"));
    if (version.empty()) version = versionFromFileName(isoPath);
    return version;
}

PXERootStatus CheckPXERootReady(const std::string& pxeRoot) {
    PXERootStatus st;
    for (const char* rel : kReadinessFiles) {
        auto info = platform::statPath(joinPath(pxeRoot, rel));
        st.files[rel] = info && info->isRegular() && info->size > 0;
    }
    st.ready = st.files["boot/vmlinuz"] && st.files["boot/initrd.img"] && st.files["live/filesystem.squashfs"] &&
               st.files["bootx64.efi"];
    return st;
}

}  // namespace velmio
