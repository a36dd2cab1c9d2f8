// Download and restore of the whole configuration from the console.
#include "console/console.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "store/backup_text.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <ctime>

namespace velmio {

namespace {

constexpr std::size_t kMaxBackupBytes = 4 << 20;

std::string backupFileName(SystemTime t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return fmt::format("velmio-backup-{:04d}{:02d}{:02d}-{:02d}{:02d}.json", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min);
}

}  // namespace

void Console::handleAdminBackup(http::Request&, http::ResponseWriter& w) {
    ConfigBackup b = store_->ExportBackup();
    auto text = encodeBackupFile(b);
    if (!text) {
        http::replyError(w, 500, text.error().text());
        return;
    }
    size_t count = 0;
    for (const auto& [mac, c] : b.Clients)
        if (c) ++count;
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.header().set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", backupFileName(now())));
    w.writeHeader(200);
    w.write(*text);
    store_->AddEvent("info", fmt::format("Esportato backup configurazione ({} postazioni)", count));
}

void Console::handleAdminRestore(http::Request& r, http::ResponseWriter& w) {
    // Read at most 4 MiB; a longer body is cut there and then fails to decode.
    std::string body;
    char buf[64 * 1024];
    bool failed = false;
    while (body.size() < kMaxBackupBytes) {
        auto n = r.readBody(buf, std::min(sizeof buf, kMaxBackupBytes - body.size()));
        if (!n) {
            failed = true;
            break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
    }
    if (failed || body.empty()) {
        http::replyError(w, 400, "File di backup vuoto o illeggibile");
        return;
    }
    ConfigBackup b;
    if (Error e = decodeBackupFile(body, b)) {
        http::replyError(w, 400, "File JSON di backup non valido");
        return;
    }
    auto count = store_->ImportBackup(b);
    if (!count) {
        http::replyError(w, 400, count.error().text());
        return;
    }
    store_->AddEvent("info", fmt::format("Ripristinato backup configurazione ({} postazioni)", *count));
    http::writeJSON(w, 200, boost::json::object{{"clients_restored", *count}, {"ok", true}});
}

}  // namespace velmio
