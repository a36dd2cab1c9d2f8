// Actions on many selected workstations at once: move to a group, wake,
// remove, or name the unnamed ones after the host name they reported.
// Every change is stored with one save.
#include "assist/assistance.hpp"
#include "console/console.hpp"
#include "console/inventory_batch.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <set>

namespace velmio {

namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxBulkBody = 1 << 20;

using http::replyError;

struct BulkRequest {
    std::string action;
    std::string group;
    std::set<std::string> macs;  // canonical; invalid ones left out
    // Counts every bad entry, while repeats of a good one collapse in the set: one MAC sent twice
    // plus one unreadable text gives one entry in macs and invalid 1.
    int64_t invalid = 0;
};

// {"action": text, "group": text, "macs": [text, ...]}.
bool decodeBulk(const bj::value& v, BulkRequest& out) {
    // A JSON null is refused here, unlike in the decoders of the group routes, which take it as an
    // empty request.
    if (!v.is_object()) return false;
    const bj::object& o = v.get_object();
    for (auto [key, dst] : {std::pair{"action", &out.action}, std::pair{"group", &out.group}}) {
        const bj::value* p = o.if_contains(key);
        if (!p || p->is_null()) continue;
        if (!p->is_string()) return false;
        *dst = trimmed(p->get_string());
    }
    const bj::value* macs = o.if_contains("macs");
    // The list is required: a missing or null macs fails the decode, whereas action and group may
    // be absent.
    if (!macs || !macs->is_array()) return false;
    for (const bj::value& m : macs->get_array()) {
        // An entry that is not a string rejects the whole request; a string that is no MAC is only
        // counted.
        if (!m.is_string()) return false;
        std::string mac = NormalizeMAC(m.get_string());
        if (mac.empty()) ++out.invalid;
        else out.macs.insert(std::move(mac));
    }
    out.action = unicodeLower(out.action);
    return true;
}

}  // namespace

void Console::handleAdminClientsBulk(http::Request& r, http::ResponseWriter& w) {
    auto body = http::readJSONBody(r, kMaxBulkBody);
    BulkRequest req;
    if (!body || !decodeBulk(*body, req)) return replyError(w, 400, "JSON non valido");
    // Checked before anything is sent or changed. The last else in the change below relies on it:
    // only name_from_hostname can get there.
    if (req.action != "move" && req.action != "wake" && req.action != "delete" && req.action != "name_from_hostname")
        return replyError(w, 400, "Azione non supportata");
    if (req.macs.empty()) return replyError(w, 400, "Seleziona almeno una postazione");

    int64_t affected = 0;
    // Distinct valid addresses plus invalid entries: 5 and 1 give 6. Unknown workstations stay in
    // the total too, so affected can be lower without any error.
    const auto total = int64_t(req.macs.size()) + req.invalid;
    if (req.action == "wake") {
        for (const std::string& mac : req.macs)
            if (!assist_.wakeOnLAN(mac)) ++affected;
        store_->AddEvent("info", fmt::format("Inviato Wake-on-LAN alle postazioni selezionate ({}/{})", affected, total));
    } else {
        // All edits run inside one call, so a selection of any size costs one save. The count
        // gathered by the callback is reported only if that save succeeds.
        Error e = changeInventory(*store_, [&](ClientMap& clients, const KioskProfile&) {
            for (const std::string& mac : req.macs) {
                auto it = clients.find(mac);
                // An address that is not in the inventory, or whose slot is empty, is skipped; no
                // record is created for it.
                if (it == clients.end() || !it->second) continue;
                ClientRecord& c = *it->second;
                if (req.action == "move") {
                    // An empty group is accepted and takes the workstation out of its group.
                    c.Group = req.group;
                } else if (req.action == "delete") {
                    // This ends the life of c and it, so nothing after it in this pass may use
                    // them. The loop walks req.macs, not the map, and goes on undisturbed.
                    clients.erase(it);
                } else {
                    // A name already given is never overwritten, and a blank host name is not
                    // copied. The continue also skips the count, so affected holds just the
                    // records that were renamed.
                    if (!trimSpace(c.Name).empty() || trimSpace(c.Hostname).empty()) continue;
                    c.Name = c.Hostname;
                }
                ++affected;
            }
        });
        if (e) return replyError(w, 500, e.text());
        if (req.action == "move")
            store_->AddEvent("info", req.group.empty()
                                         ? fmt::format("Tolte dal loro gruppo {} postazioni", affected)
                                         : fmt::format("Spostate {} postazioni nel gruppo '{}'", affected, req.group));
        else if (req.action == "delete")
            store_->AddEvent("info", fmt::format("Rimosse {} postazioni dall'inventario", affected));
        else
            store_->AddEvent("info", fmt::format("Dato il nome di rete come nome a {} postazioni", affected));
    }
    http::writeJSON(w, 200, bj::object{{"affected", affected}, {"ok", true}, {"total", total}});
}

}  // namespace velmio
