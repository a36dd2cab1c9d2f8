// Fuzzes the ISO 9660 reader: the volume descriptors, directory walks,
// Rock Ridge names, path lookups and entry copies of a damaged image must
// end in an error or a partial listing, never a crash, hang or runaway
// allocation. The input is the image from block 16 on; the target puts the
// 16 blocks of system area (zeros) in front, so seeds stay small.
#include "osimage/iso_reader.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

using namespace velmio;

namespace {

constexpr size_t kSystemArea = 16 * kISOBlockSize;

const char* const kPaths[] = {
    "/boot/vmlinuz", "/boot/initrd.img", "/live/filesystem.squashfs", "/pxe/lpxelinux.0", "/pxe/version.txt",
    "/EFI/BOOT/BOOTX64.EFI", "boot//x", "/", "pxe/bootx64.efi/",
};

struct Walker {
    const ISOByteSource& img;
    int dirsLeft = 64;
    int copiesLeft = 4;

    void copy(const isoEntry& e) {
        if (copiesLeft-- <= 0) return;
        // A scratch file of this process's own, never a shared path such as
        // /dev/null, which a writer that replaces its destination would
        // destroy for the whole machine; in memory where possible, so the
        // flush after every copy costs nothing.
        static const std::string scratch = [] {
            std::error_code ec;
            std::filesystem::path dir = std::filesystem::is_directory("/dev/shm", ec)
                                            ? std::filesystem::path("/dev/shm")
                                            : std::filesystem::temp_directory_path();
            return (dir / ("velmio-fuzz-iso-" + std::to_string(::getpid()))).string();
        }();
        (void)extractISOEntry(img, e, scratch);
        std::error_code ec;
        std::filesystem::remove(scratch, ec);
    }

    void walk(const isoExtent& dir, int depth) {
        if (depth > 8 || dirsLeft-- <= 0) return;
        auto entries = readISODirectory(img, dir.lba, dir.size);
        if (!entries) return;
        for (const auto& e : *entries) {
            if (e.isDir && !e.extents.empty()) walk(e.extents.front(), depth + 1);
            else copy(e);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(kSystemArea, '\0');
    bytes.append(reinterpret_cast<const char*>(data), size);
    ISOMemory img(bytes);

    auto root = findPrimaryVolumeRoot(img);
    if (!root) return 0;
    Walker w{img};
    w.walk(*root, 0);
    for (const char* p : kPaths) {
        auto e = lookupISOPath(img, root->lba, root->size, p);
        if (e) w.copy(*e);
    }
    return 0;
}
