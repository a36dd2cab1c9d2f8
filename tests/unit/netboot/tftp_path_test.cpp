/*
 * Checks from a table that requested names become relative paths with forward slashes that stay
 * below the root.
 */
#include "netboot/tftp_path.hpp"

#include <gtest/gtest.h>

using namespace velmio;

// A .. drops the segment before it and does nothing at the top, so a/../../b gives b. Results
// starting with two dots come back empty.
TEST(TFTPPath, Sanitize) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"bootx64.efi", "bootx64.efi"},
        {"/bootx64.efi", "bootx64.efi"},
        {"\\bootx64.efi", "bootx64.efi"},
        {"  ///grub//grub.cfg \t", "grub/grub.cfg"},
        {"boot\\vmlinuz", "boot/vmlinuz"},
        {"PXELINUX.CFG/DEFAULT", "PXELINUX.CFG/DEFAULT"},
        {"./a/./b/", "a/b"},
        {"../x", "x"},
        {"a/../../b", "b"},
        {"../../etc/x", "etc/x"},
        {"..\\..\\etc\\x", "etc/x"},
        {"a/b/..", "a"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"/", ""},
        {"   ", ""},
        {"a/..", ""},
        {"...", ""},
        {"..foo", ""},
        {"x/..foo", "x/..foo"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeTFTPPath(c.in), c.out) << '"' << c.in << '"';
}
