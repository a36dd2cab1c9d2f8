// Boot-image files over HTTP: kernel, initial ramdisk and root image from
// the boot root, with one event line when a large download starts.
#include "netboot/boot_service.hpp"
#include "netboot/tftp_path.hpp"
#include "platform/fs.hpp"
#include "platform/http_reply.hpp"
#include "platform/http_static.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace velmio {

namespace {

// Only the start of a download is logged: a plain GET, or a range that
// begins at the first byte. Readers of the root image fetch it in many
// later ranges, which must not flood the event log.
bool isDownloadStart(const http::Request& r) {
    if (r.method != "GET") return false;
    auto range = r.headers.find("Range");
    return !range || range->starts_with("bytes=0-");
}

std::string downloadEvent(const std::string& rel, uint64_t size, const std::string& client) {
    const uint64_t mib = size / (1024 * 1024);
    if (rel.ends_with("filesystem.squashfs"))
        return fmt::format("HTTP invio immagine filesystem.squashfs ({} MiB) a {}", mib, client);
    if (rel == "boot/vmlinuz" || rel == "boot/initrd.img")
        return fmt::format("HTTP invio rapido {} ({} MiB) a {}", rel, mib, client);
    return {};
}

}  // namespace

void BootService::handleServePXEFile(http::Request& r, http::ResponseWriter& w) {
    // The cleaned path is relative and free of "..", and the file is opened
    // only when it resolves inside the boot root: a link that leads out of
    // it is treated as missing.
    const std::string rel = sanitizeTFTPPath(r.path);
    if (rel.empty()) {
        http::notFound(w);
        return;
    }
    // Opened without blocking, so a FIFO cannot hold this request's thread;
    // only regular files are served.
    auto file = platform::openBeneath(store_->PXERoot(), rel);
    auto info = file ? file->info() : Result<platform::FileInfo>(file.error());
    if (!info || !info->isRegular()) {
        http::notFound(w);
        return;
    }

    if (isDownloadStart(r)) {
        std::string line = downloadEvent(rel, info->size, r.remoteAddr.ip);
        if (!line.empty()) store_->AddEvent("info", line);
    }
    http::serveOpenFile(r, w, *file, rel);
}

}  // namespace velmio
