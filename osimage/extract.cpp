#include "osimage/extract.hpp"

#include "osimage/iso_reader.hpp"
#include "osimage/iso_source.hpp"
#include "platform/utf8.hpp"
#include "store/durable_file.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string joinPath(const std::string& dir, std::string_view rel) {
    if (dir.empty()) return std::string(rel);
    if (dir.back() == '/') return dir + std::string(rel);
    return dir + "/" + std::string(rel);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string parentDir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The trimmed content of a small text file; empty when unreadable.
std::string readVersionFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return {};
    std::string text(kMaxVersionBytes, '\0');
    size_t n = std::fread(text.data(), 1, text.size(), f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return {};
    text.resize(n);
    return trimmed(text);
}

// The image's base name without its extension (from the last ".").
std::string versionFromFileName(std::string_view isoPath) {
    while (isoPath.size() > 1 && isoPath.back() == '/') isoPath.remove_suffix(1);
    auto slash = isoPath.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? isoPath : isoPath.substr(slash + 1);
    if (auto dot = base.find_last_of('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    return std::string(base);
}

}  // namespace

Result<std::string> ExtractPXEAssetsFromISO(const std::string& isoPath, const std::string& pxeRoot,
                                            const ExtractProgress& progress) {
    ISOFile img;
    if (Error e = img.open(isoPath)) return errorf("impossibile aprire il file ISO: {}", e);
    auto root = findPrimaryVolumeRoot(img);
    if (!root) return root.error();

    for (const auto& asset : kBootAssets) {
        auto entry = lookupISOPath(img, root->lba, root->size, asset.isoPath);
        if (!entry) {
            // An optional file missing from the image keeps whatever an
            // earlier import left under that name.
            if (!asset.required) continue;
            return errorf("file obbligatorio {} non trovato nell'ISO ({})", asset.isoPath, entry.error().text());
        }
        std::string dest = joinPath(pxeRoot, asset.rootPath);
        if (Error e = makeDirAll(parentDir(dest), 0755)) return e;

        std::string tmp = dest + ".tmp";
        uint64_t total = isoEntrySize(*entry);
        CopyProgress step;
        if (progress) {
            progress(asset.isoPath, 0, total);
            step = [&](uint64_t done) { progress(asset.isoPath, done, total); };
        }
        if (Error e = extractISOEntry(img, *entry, tmp, step)) {
            ::unlink(tmp.c_str());
            return errorf("errore estrazione {}: {}", asset.isoPath, e);
        }
        // rename replaces the old file atomically, so the TFTP and HTTP
        // services serving from the boot root see the old file or the new
        // one, never a gap.
        if (::rename(tmp.c_str(), dest.c_str()) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            return Error::make(fmt::format("rename {} {}: {}", tmp, dest, errnoText(err)), err);
        }
    }

    // Images without a PXE GRUB build carry the removable-media loader; it
    // serves as bootx64.efi only when nothing better is in place.
    std::string efi = joinPath(pxeRoot, "bootx64.efi");
    std::string efiFallback = joinPath(pxeRoot, "efi_fallback_bootx64.efi");
    if (!exists(efi) && exists(efiFallback)) ::rename(efiFallback.c_str(), efi.c_str());
    if (exists(efi)) ::unlink(efiFallback.c_str());

    std::string version = readVersionFile(joinPath(pxeRoot, "version.txt"));
    if (version.empty()) version = versionFromFileName(isoPath);
    return version;
}

PXERootStatus CheckPXERootReady(const std::string& pxeRoot) {
    PXERootStatus st;
    for (const char* rel : kReadinessFiles) {
        struct stat sb {};
        std::string path = joinPath(pxeRoot, rel);
        st.files[rel] = ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
    }
    st.ready = st.files["boot/vmlinuz"] && st.files["boot/initrd.img"] && st.files["live/filesystem.squashfs"] &&
               st.files["bootx64.efi"];
    return st;
}

}  // namespace velmio
