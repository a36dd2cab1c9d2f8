// The console's inventory routes: the global kiosk profile, single
// workstations, groups and the two actions on a whole group. Validation and
// normalisation belong to the store; these handlers decode, call it, log
// the event and pass its error text on.
#include "assist/assistance.hpp"
#include "console/console.hpp"
#include "console/inventory_body.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/records_json.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace velmio {

namespace {

// 1 << 20 is 1,048,576 bytes; every POST handler below passes this limit to readJSONBody.
constexpr std::size_t kMaxInventoryBody = 1 << 20;

using http::replyError;
using http::replyOK;

// The body into a record; false when it cannot be read or decoded.
template <class Record>
bool decodeBody(http::Request& r, Record& out) {
    auto body = http::readJSONBody(r, kMaxInventoryBody);
    // The body is tested first, so a failed read is never dereferenced. fromJSON returns a value
    // that tests true on failure, hence the negation.
    return body && !fromJSON(*body, out);
}

}  // namespace

void Console::handleAdminGlobalConfig(http::Request& r, http::ResponseWriter& w) {
    KioskProfile p = KioskProfile::empty();
    if (!decodeBody(r, p)) return replyError(w, 400, "Dati profilo non validi");
    // A store error is answered with 500 here, while the workstation and group handlers below
    // answer 400.
    if (Error e = store_->UpdateGlobalProfile(p)) return replyError(w, 500, e.text());
    // Language and keyboard are normalised again for the event text, whatever spelling the request
    // used.
    store_->AddEvent("info", fmt::format("Configurazione globale predefinita aggiornata (lingua: {}, tastiera: {})",
                                         NormalizeLanguage(p.Language), NormalizeKeyboardLayout(p.KeyboardLayout)));
    replyOK(w);
}

void Console::handleAdminClient(http::Request& r, http::ResponseWriter& w) {
    if (r.method == "POST") {
        ClientRecord c = emptyClientRecord();
        if (!decodeBody(r, c)) return replyError(w, 400, "Dati PC non validi");
        if (Error e = store_->UpsertClientAdmin(c)) return replyError(w, 400, e.text());
        store_->AddEvent("info", fmt::format("Salvato profilo postazione {} ({})", NormalizeMAC(c.MAC), c.Name));
        return replyOK(w);
    }
    // DELETE: the route takes no other method.
    const std::string mac = r.query().get("mac");
    // The store gets the address as it was sent; only the event text uses the normalised form. A
    // refused delete returns before any event is logged.
    if (Error e = store_->DeleteClient(mac)) return replyError(w, 400, e.text());
    store_->AddEvent("info", fmt::format("Rimossa postazione {} dall'inventario", NormalizeMAC(mac)));
    replyOK(w);
}

void Console::handleAdminGroup(http::Request& r, http::ResponseWriter& w) {
    if (r.method == "POST") {
        std::string origID;
        GroupRecord g = emptyGroupRecord();
        auto body = http::readJSONBody(r, kMaxInventoryBody);
        // A JSON null body passes the decoder as an empty request, so an empty id and an empty
        // group reach UpsertGroup, which decides on them.
        if (!body || !decodeGroupSaveBody(*body, origID, g)) return replyError(w, 400, "JSON non valido");
        auto saved = store_->UpsertGroup(origID, g);
        if (!saved) return replyError(w, 400, saved.error().text());
        // The event and the reply use the record the store returned, not the decoded one, so the
        // console shows the group as it was saved.
        store_->AddEvent("info", fmt::format("Salvato gruppo '{}'", saved->Name));
        http::writeJSON(w, 200, boost::json::object{{"group", toJSON(*saved)}, {"ok", true}});
        return;
    }
    // DELETE: the route takes no other method.
    std::string key = trimmed(r.query().get("id"));
    // The id wins when both are given; name counts only if id is blank after trimming. With id of
    // two spaces and name "Lab" the key is "Lab". If both are blank, the empty key goes to the
    // store.
    if (key.empty()) key = trimmed(r.query().get("name"));
    auto detached = store_->DeleteGroup(key);
    if (!detached) return replyError(w, 400, detached.error().text());
    store_->AddEvent("info", fmt::format("Eliminato gruppo '{}' ({} postazioni riportate alla configurazione standard)",
                                         key, *detached));
    http::writeJSON(w, 200, boost::json::object{{"detached", *detached}, {"ok", true}});
}

void Console::handleAdminGroupAction(http::Request& r, http::ResponseWriter& w) {
    std::string group, action;
    auto body = http::readJSONBody(r, kMaxInventoryBody);
    if (!body || !decodeGroupActionBody(*body, group, action)) return replyError(w, 400, "JSON non valido");
    group = trimmed(group);
    if (group.empty()) return replyError(w, 400, "Seleziona un gruppo valido");
    // Case and outer spaces do not matter: " WOL " matches "wol".
    action = unicodeLower(trimSpace(action));

    if (action == "wol") {
        const auto members = store_->ClientsInGroup(group);
        int64_t affected = 0;
        // wakeOnLAN returns a value that tests true on failure, so this counts the successes. One
        // failure does not stop the loop: 10 members with 2 failures are reported as 8/10, and the
        // reply still has ok true.
        for (const auto& c : members)
            if (!assist_.wakeOnLAN(c.MAC)) ++affected;
        const auto total = int64_t(members.size());
        store_->AddEvent("info", fmt::format("Inviato Wake-on-LAN al gruppo '{}' ({}/{} postazioni)", group, affected, total));
        http::writeJSON(w, 200, boost::json::object{{"affected", affected}, {"ok", true}, {"total", total}});
        return;
    }
    if (action == "reset_global") {
        auto n = store_->ResetGroupToGlobal(group);
        if (!n) return replyError(w, 400, n.error().text());
        store_->AddEvent("info", fmt::format("Ripristinata configurazione globale per il gruppo '{}' ({} postazioni)", group, *n));
        http::writeJSON(w, 200, boost::json::object{{"affected", *n}, {"ok", true}});
        return;
    }
    // The group is checked before the action, so a request with a blank group and an unknown
    // action gets the group error, not this one.
    replyError(w, 400, "Azione di gruppo non supportata");
}

}  // namespace velmio
