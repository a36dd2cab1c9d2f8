// The files a TFTP request can name: generated boot menus, matched by their
// lower-cased name, and everything else under the boot root.
#include "netboot/adapters.hpp"
#include "netboot/menus.hpp"
#include "netboot/tftp_transfer.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

namespace velmio {
namespace fs = std::filesystem;

Result<size_t> TFTPSource::readAt(uint64_t off, char* buf, size_t len) const {
    if (file) return file->readAt(buf, len, off);
    if (off >= memory.size()) return size_t(0);
    size_t n = std::min<size_t>(len, memory.size() - off);
    memory.copy(buf, n, off);
    return n;
}

namespace {

TFTPSource fromMemory(std::string bytes) {
    TFTPSource s;
    s.size = bytes.size();
    s.memory = std::move(bytes);
    return s;
}

// On a case-sensitive file system firmware asking for "BOOTX64.EFI" or a
// mixed-case path would miss the lower-case files the image import writes;
// walk the boot root one element at a time, taking the exact name when it
// exists and otherwise the first entry (in byte order) equal under case
// folding. Returns the path relative to the root; whether it may be opened
// is decided by the open beneath the root.
std::optional<std::string> findFolded(const fs::path& root, const std::string& name) {
    fs::path cur = root;
    std::string rel;
    std::error_code ec;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        const std::string elem = name.substr(i, j - i);
        i = j + 1;
        if (elem.empty()) continue;
        std::string pick = elem;
        if (!fs::exists(fs::symlink_status(cur / elem, ec))) {
            const std::string want = foldCase(elem);
            std::optional<std::string> best;
            for (fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
                std::string cand = it->path().filename().string();
                if (foldCase(cand) == want && (!best || cand < *best)) best = std::move(cand);
            }
            if (!best) return std::nullopt;
            pick = *best;
        }
        cur /= pick;
        rel += (rel.empty() ? "" : "/") + pick;
    }
    return rel;
}

// A file under the boot root, by its name as sent or else case-folded;
// a link that leads out of the root is refused like a missing file.
Result<TFTPSource> openDisk(const std::string& root, const std::string& name) {
    auto f = platform::openBeneath(root, name);
    if (!f && platform::isNotFound(f.error())) {
        if (auto alt = findFolded(root, name); alt && *alt != name) f = platform::openBeneath(root, *alt);
    }
    if (!f) return f.error();
    auto info = f->info();
    if (!info) return info.error();
    // FIFOs, devices and folders: nothing to serve.
    if (!info->isRegular()) return sysError("open", f->path(), ENOENT);
    TFTPSource s;
    s.size = info->size;
    s.file = std::move(*f);
    return s;
}

}  // namespace

Result<TFTPSource> openVirtualOrDiskFile(const TFTPRequestEnv& env, const std::string& name,
                                         const std::string& clientIP) {
    const std::string lower = unicodeLower(name);
    enum class Kind { None, BootMsg, Grub, PXELinux } kind = Kind::None;
    std::string mac;
    if (lower == "boot.msg") {
        kind = Kind::BootMsg;
    } else if (lower == "grub/grub.cfg" || lower == "pxe/grub.cfg" || lower == "grub.cfg") {
        kind = Kind::Grub;
    } else if (lower.starts_with("grub/mac-") && lower.ends_with(".cfg") &&
               !(mac = ExtractMACFromVirtualBootPath(name)).empty()) {
        kind = Kind::Grub;
    } else if (lower == "pxelinux.cfg/default") {
        kind = Kind::PXELinux;
    } else if (lower.starts_with("pxelinux.cfg/01-") && !(mac = ExtractMACFromVirtualBootPath(name)).empty()) {
        kind = Kind::PXELinux;
    }
    if (kind == Kind::None) return openDisk(env.store->PXERoot(), name);

    const ServerSettings settings = env.store->GetSettings();
    const PXEBootParams params = env.store->ResolvePXEBootParamsForMAC(mac);
    if (kind == Kind::BootMsg) return fromMemory(GeneratePXEBootMessage(params.language));

    BootMenuInputs in;
    in.host = ResolveServerIPMulti(clientIP, settings.BindIP, settings.BindIPs);
    in.port = settings.HTTPPort;
    if (env.httpPortFn) {
        if (int64_t p = env.httpPortFn(); p > 0) in.port = p;
    }
    in.transferProtocol = settings.TransferProtocol;
    in.http80 = env.http80Check ? env.http80Check() : false;
    in.mode = params.mode;
    in.language = params.language;
    in.keyboard = params.keyboard;
    return fromMemory(kind == Kind::Grub ? GenerateGRUBConfig(in) : GeneratePXELinuxConfig(in));
}

}  // namespace velmio
