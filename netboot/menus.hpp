#pragma once
// Boot menus and the kernel command line handed to network-booting
// workstations. Pure functions: the TFTP server supplies every input, so the
// generated text depends on nothing but the arguments.
#include <string>
#include <string_view>

namespace velmio {

// What a generated menu needs to know about the workstation and the server.
struct BootMenuInputs {
    std::string host;              // dotted server address facing the workstation
    int64_t port = 0;              // boot HTTP port (also the management API)
    std::string transferProtocol;  // only the exact "tftp" selects TFTP
    bool http80 = false;           // boot HTTP also listens on port 80 (GRUB only)
    std::string mode;              // "live", "menu", "nomodeset", "install"; others act as "live"
    std::string language;
    std::string keyboard;
};

std::string buildKernelCmdline(const std::string& host, int64_t port, const std::string& transferProtocol,
                               const std::string& mode, const std::string& language,
                               const std::string& keyboard);

// The bytes of "boot.msg": form feed, CR LF line ends.
std::string GeneratePXEBootMessage(const std::string& language);

std::string GenerateGRUBConfig(const BootMenuInputs& in);
std::string GeneratePXELinuxConfig(const BootMenuInputs& in);

// The workstation MAC carried by "pxelinux.cfg/01-<mac>" or
// "grub/mac-<mac>.cfg" (in NormalizeMAC form), or empty.
std::string ExtractMACFromVirtualBootPath(std::string_view path);

}  // namespace velmio
