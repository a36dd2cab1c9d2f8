// Download and restore of the whole configuration from the console.
#include "console/console.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/timefmt.hpp"
#include "store/backup_text.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <ctime>

namespace velmio {

namespace {

// Far above the backup of the largest inventory served (50,000
// workstations make about 90 MB), so that every exported backup restores.
constexpr std::size_t kMaxBackupBytes = std::size_t(256) << 20;

// Uses local time to the minute: 5 March 2024 at 09:07 gives velmio-backup-20240305-0907.json. Two
// exports within the same minute get the same name.
std::string backupFileName(SystemTime t) {
    CivilTime c = toLocalCivil(t);
    return fmt::format("velmio-backup-{:04d}{:02d}{:02d}-{:02d}{:02d}.json", c.year, c.month, c.day, c.hour,
                       c.minute);
}

}  // namespace

void Console::handleAdminBackup(http::Request&, http::ResponseWriter& w) {
    ConfigBackup b = store_->ExportBackup();
    // The whole file is encoded in memory before any header is written, so a failure can still be
    // answered with a 500.
    auto text = encodeBackupFile(b);
    if (!text) {
        http::replyError(w, 500, text.error().text());
        return;
    }
    // Empty entries in Clients are left out of the count, so three entries with one empty are
    // logged as 2.
    size_t count = 0;
    for (const auto& [mac, c] : b.Clients)
        if (c) ++count;
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.header().set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", backupFileName(now())));
    w.writeHeader(200);
    w.write(*text);
    store_->AddEvent("info", fmt::format("Esportato backup configurazione ({} postazioni)", count));
}

// Collects the whole body in memory, decodes it, and only then hands it to the store, so a failure
// in the earlier steps leaves the configuration as it was.
void Console::handleAdminRestore(http::Request& r, http::ResponseWriter& w) {
    // A body over the limit is refused whole, before anything changes.
    if (r.contentLength && *r.contentLength > kMaxBackupBytes) {
        http::replyError(w, 400, "File di backup troppo grande (oltre 256 MiB)");
        return;
    }
    std::string body;
    // The check above keeps this reservation to 256 MiB at most; a declared length must not reach
    // it unchecked.
    if (r.contentLength) body.reserve(std::size_t(*r.contentLength));
    std::string buf(256 * 1024, '\0');
    bool failed = false;
    for (;;) {
        auto n = r.readBody(buf.data(), buf.size());
        if (!n) {
            failed = true;
            break;
        }
        if (*n == 0) break;
        // Checked before appending, and needed even after the first test because a body may come
        // without a declared length. Exactly 268,435,456 bytes pass; one more is refused.
        if (body.size() + *n > kMaxBackupBytes) {
            http::replyError(w, 400, "File di backup troppo grande (oltre 256 MiB)");
            return;
        }
        body.append(buf.data(), *n);
    }
    // A read error discards whatever had already arrived, so a cut-off upload is never decoded.
    if (failed || body.empty()) {
        http::replyError(w, 400, "File di backup vuoto o illeggibile");
        return;
    }
    ConfigBackup b;
    // A set Error means the decoding failed, so b is used only past this point.
    if (Error e = decodeBackupFile(body, b)) {
        http::replyError(w, 400, "File JSON di backup non valido");
        return;
    }
    auto count = store_->ImportBackup(b);
    if (!count) {
        // The import's own error text is passed on, unlike the fixed message for a file that does
        // not decode.
        http::replyError(w, 400, count.error().text());
        return;
    }
    store_->AddEvent("info", fmt::format("Ripristinato backup configurazione ({} postazioni)", *count));
    http::writeJSON(w, 200, boost::json::object{{"clients_restored", *count}, {"ok", true}});
}

}  // namespace velmio
