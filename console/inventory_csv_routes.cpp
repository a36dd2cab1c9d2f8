// The inventory as a CSV file: the export, and an import that is previewed
// line by line and then applies its valid lines with one save.
#include "console/console.hpp"
#include "console/inventory_batch.hpp"
#include "console/inventory_csv.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/json_text.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace velmio {

namespace {

namespace bj = boost::json;

bj::object lineJSON(const CSVImportLine& l) {
    bj::object o{{"line", int64_t(l.line)}, {"mac", l.mac}, {"name", l.name}, {"group", l.group},
                 {"hostname", l.hostname}, {"pxe_mode", l.pxeMode}, {"action", l.action}};
    if (!l.error.empty()) {
        o["error"] = l.error;
        o["error_code"] = l.errorCode;
    }
    return json::sortedObject(o);
}

}  // namespace

void Console::handleAdminClientsCSV(http::Request& r, http::ResponseWriter& w) {
    if (r.method == "GET") {
        w.header().set("Content-Type", "text/csv; charset=utf-8");
        w.header().set("Content-Disposition", "attachment; filename=\"postazioni.csv\"");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        (void)w.write(inventoryCSV(store_->ListClients()));
        return;
    }
    // POST: the route takes no other method. Without apply=1 the import is only previewed.
    const bool apply = r.query().get("apply") == "1";
    auto body = r.readBodyAll(kMaxInventoryCSV);
    if (!body) {
        http::writeJSON(w, 400, bj::object{{"error", "File CSV troppo grande o illeggibile"},
                                           {"error_code", "csv_too_large"}, {"ok", false}});
        return;
    }
    CSVImportPlan plan = planInventoryImport(*body, store_->Snapshot().Clients);
    if (!plan.error.empty()) {
        http::writeJSON(w, 400, bj::object{{"error", plan.error}, {"error_code", plan.errorCode}, {"ok", false}});
        return;
    }
    int64_t applied = 0;
    if (apply && plan.valid > 0) {
        // Planned again inside the change, against the inventory it changes.
        Error e = changeInventory(*store_, [&](ClientMap& clients, const KioskProfile& global) {
            plan = planInventoryImport(*body, clients);
            applyInventoryImport(plan, clients, global);
        });
        if (e) {
            http::replyError(w, 500, e.text());
            return;
        }
        applied = int64_t(plan.valid);
        store_->AddEvent("info", fmt::format("Importate {} postazioni da file CSV ({} righe con errori)", applied,
                                             plan.lines.size() - plan.valid));
    }
    bj::array lines;
    for (const CSVImportLine& l : plan.lines) lines.push_back(lineJSON(l));
    http::writeJSON(w, 200, bj::object{{"applied", applied}, {"errors", int64_t(plan.lines.size() - plan.valid)},
                                       {"lines", std::move(lines)}, {"ok", true}, {"valid", int64_t(plan.valid)}});
}

}  // namespace velmio
