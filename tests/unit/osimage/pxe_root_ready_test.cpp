/*
 * Builds small PXE root directories and checks both the overall verdict of CheckPXERootReady and
 * its report on each of six files. The two answers differ on purpose: a root can be ready while
 * some files are reported missing.
 */
#include "osimage/extract.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace velmio;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

TEST(CheckPXERootReady, WhichFilesCount) {
    const std::vector<std::string> all = {"boot/vmlinuz", "boot/initrd.img", "live/filesystem.squashfs",
                                          "lpxelinux.0",  "ldlinux.c32",     "bootx64.efi"};
    // The two BIOS loaders are optional, as the second row is ready without them. The EFI loader
    // is not: with both BIOS loaders present, an empty bootx64.efi still makes the root unready.
    struct Case {
        const char* what;
        std::vector<std::string> present;
        std::string emptyFile;  // created with size 0
        std::string dirInstead;  // a directory under that name
        bool wantReady;
    } cases[] = {
        {"everything", all, "", "", true},
        {"BIOS loaders missing", {"boot/vmlinuz", "boot/initrd.img", "live/filesystem.squashfs", "bootx64.efi"}, "", "", true},
        {"empty bootx64.efi", {"boot/vmlinuz", "boot/initrd.img", "live/filesystem.squashfs", "lpxelinux.0", "ldlinux.c32"}, "bootx64.efi", "", false},
        {"no squashfs", {"boot/vmlinuz", "boot/initrd.img", "lpxelinux.0", "ldlinux.c32", "bootx64.efi"}, "", "", false},
        {"kernel is a directory", {"boot/initrd.img", "live/filesystem.squashfs", "bootx64.efi"}, "", "boot/vmlinuz", false},
        {"empty root", {}, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char tmpl[] = "/tmp/osimage-ready-XXXXXX";
        fs::path root = ::mkdtemp(tmpl);
        for (const auto& p : c.present) writeFile(root / p, "x");
        if (!c.emptyFile.empty()) writeFile(root / c.emptyFile, "");
        // Creating a child turns the name itself into a directory that is not empty, so mere
        // existence or a size above zero cannot pass for a file.
        if (!c.dirInstead.empty()) fs::create_directories(root / c.dirInstead / "sub");

        auto st = CheckPXERootReady(root.string());
        EXPECT_EQ(st.ready, c.wantReady);
        ASSERT_EQ(st.files.size(), 6u);
        for (const auto& p : all) {
            // Only names in present count as there, so the empty file and the directory must both
            // be reported as false.
            bool want = std::find(c.present.begin(), c.present.end(), p) != c.present.end();
            EXPECT_EQ(st.files.at(p), want) << p;
        }
        fs::remove_all(root);
    }
}
