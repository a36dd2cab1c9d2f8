// The administrator's side of the inventory: workstations and groups.
#include "platform/goformat.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace velmio {

namespace {

// A profile as accepted from the console for a group or a workstation.
KioskProfile preparedProfile(KioskProfile p, const std::string& globalTitle) {
    p.Language = NormalizeLanguage(p.Language);
    p.KeyboardLayout = NormalizeKeyboardLayout(p.KeyboardLayout);
    p.SinkVolume = clampVolume(p.SinkVolume);
    p.SourceVolume = clampVolume(p.SourceVolume);
    // A title of spaces only counts as missing; any other title is kept as it is, without
    // trimming.
    if (trimSpace(p.Title).empty()) p.Title = globalTitle;
    return p;
}

}  // namespace

// The records are copied under the shared lock and sorted after its release, so a long sort holds
// up no writer.
std::vector<ClientRecord> Store::ListClients() const {
    std::vector<ClientRecord> out;
    {
        std::shared_lock lk(mu_);
        out.reserve(data_.Clients.size());
        for (const auto& [mac, c] : data_.Clients)
            if (c) out.push_back(*c);
    }
    // Named workstations first in name order, unnamed ones last in MAC order.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(out.size());
    // The lowered name is computed once per record and paired with its index, so the comparator
    // does not fold case again at each comparison.
    for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(unicodeLower(trimSpace(out[i].Name)), i);
    std::sort(keys.begin(), keys.end(), [&out](const auto& a, const auto& b) {
        // Equal names, two empty ones included, are decided by MAC. With the names "Beta", "" and
        // "alfa" the result is alfa, Beta and then the unnamed one.
        if (a.first == b.first) return out[a.second].MAC < out[b.second].MAC;
        if (a.first.empty()) return false;
        if (b.first.empty()) return true;
        return a.first < b.first;
    });
    std::vector<ClientRecord> sorted;
    sorted.reserve(out.size());
    // Each index occurs once in keys, so no record is moved from twice.
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
}

// Creates or edits a workstation from the console's form. Only the fields assigned below come from
// r; what the workstation reports itself, such as LastSeen, BootCount or ActiveUser, keeps its
// stored value.
Error Store::UpsertClientAdmin(const ClientRecord& r) {
    std::string mac = NormalizeMAC(r.MAC);
    if (mac.empty()) return Error::make("indirizzo MAC non valido");
    std::unique_lock lk(mu_);
    // For a new MAC this inserts an empty slot, which the branch below must fill before it is
    // dereferenced.
    auto& slot = data_.Clients[mac];
    clientChangedLocked(mac);
    if (!slot) {
        ClientRecord fresh;
        fresh.MAC = mac;
        fresh.PXEMode = "inherit";
        fresh.Custom = data_.Global;
        slot = std::move(fresh);
    }
    ClientRecord& c = *slot;
    c.Name = trimmed(r.Name);
    c.Group = trimmed(r.Group);
    c.Hostname = sanitizeHostname(r.Hostname);
    c.Notes = trimmed(r.Notes);
    c.UseCustomConfig = r.UseCustomConfig;
    c.PXEMode = r.PXEMode.empty() ? "inherit" : r.PXEMode;
    c.Custom = preparedProfile(r.Custom, data_.Global.Title);
    // The flag is a one-time order: it clears the remembered login and locale now and is stored as
    // false below, so it does not stay in the record.
    if (r.ResetLastUsed) {
        c.HasLastUsed = false;
        c.LastUsedServer.clear();
        c.LastUsedDomain.clear();
        c.LastUsedUser.clear();
        c.HasLastLocale = false;
        c.LastLanguage.clear();
        c.LastKeyboard.clear();
    }
    c.ResetLastUsed = false;
    return saveLocked(lk);
}

Error Store::DeleteClient(const std::string& mac) {
    std::string key = NormalizeMAC(mac);
    if (key.empty()) return Error::make("indirizzo MAC non valido");
    std::unique_lock lk(mu_);
    // Erasing an unknown MAC is no error; the call then saves and succeeds all the same.
    data_.Clients.erase(key);
    clientChangedLocked(key);
    return saveLocked(lk);
}

std::vector<GroupRecord> Store::ListGroupRecords() const {
    std::vector<GroupRecord> out;
    {
        std::shared_lock lk(mu_);
        out.reserve(data_.Groups.size());
        for (const auto& [key, g] : data_.Groups)
            if (g) out.push_back(*g);
    }
    // Stable, so names that differ only in case stay in the order of their map keys.
    std::stable_sort(out.begin(), out.end(), [](const GroupRecord& a, const GroupRecord& b) {
        return unicodeLower(a.Name) < unicodeLower(b.Name);
    });
    return out;
}

// Creates, edits or renames a group, depending on how the keys of previousID and the new name
// compare. From "AULA 1" to "aula 1" the key is the same, so only the display name changes; a
// different key makes it a rename.
Result<GroupRecord> Store::UpsertGroup(const std::string& previousID, const GroupRecord& g) {
    std::string name = trimmed(g.Name);
    if (name.empty()) return Error::make("il nome del gruppo è obbligatorio");
    std::string key = NormalizeGroupKey(name);
    std::string oldKey = NormalizeGroupKey(previousID);

    std::unique_lock lk(mu_);
    auto& groups = data_.Groups;
    const bool rename = !oldKey.empty() && oldKey != key;
    if (rename) {
        auto it = groups.find(key);
        // Checked before anything is erased, so a refused rename changes nothing. Only a rename is
        // refused: without a previousID, a name already in use replaces that group's record.
        if (it != groups.end() && it->second) return errorf("esiste già un gruppo chiamato {}", goQuote(name));
        groups.erase(oldKey);
    }
    // Members are found by the key of their group text, so every spelling of
    // the group's name (aula 1, AULA 1) follows the new display name.
    const std::string& memberKey = rename ? oldKey : key;
    // This runs for new groups too: workstations that already carry the name take its spelling.
    for (auto& [mac, c] : data_.Clients)
        if (c && NormalizeGroupKey(c->Group) == memberKey) {
            c->Group = name;
            clientChangedLocked(mac);
        }

    GroupRecord stored = g;
    // The ID follows the name; whatever ID the caller sent is dropped.
    stored.ID = key;
    stored.Name = name;
    stored.Description = trimmed(g.Description);
    if (stored.PXEMode.empty()) stored.PXEMode = "inherit";
    stored.Profile = preparedProfile(g.Profile, data_.Global.Title);
    groups.insert_or_assign(key, stored);
    if (Error e = saveLocked(lk)) return e;
    return stored;
}

// Accepts an ID or any spelling of the name, as both lead to the same key. Members are kept and
// only lose their group: deleting a group of three returns 3. A name found only in client records,
// with no group record, is detached as well.
Result<int64_t> Store::DeleteGroup(const std::string& idOrName) {
    std::string key = NormalizeGroupKey(idOrName);
    if (key.empty()) return Error::make("identificativo gruppo non valido");
    std::unique_lock lk(mu_);
    data_.Groups.erase(key);
    int64_t detached = 0;
    for (auto& [mac, c] : data_.Clients) {
        if (c && NormalizeGroupKey(c->Group) == key) {
            c->Group.clear();
            clientChangedLocked(mac);
            ++detached;
        }
    }
    if (Error e = saveLocked(lk)) return e;
    return detached;
}

// Joins the names of the group records with those only clients mention. Records are read first and
// each key is taken once, so a record "Aula 1" and a client in "AULA 1" give the single entry
// "Aula 1".
std::vector<std::string> Store::ListGroups() const {
    std::vector<std::string> names;
    {
        std::shared_lock lk(mu_);
        std::set<std::string> seen;
        for (const auto& [key, g] : data_.Groups) {
            if (!g) continue;
            std::string n = trimmed(g->Name);
            if (n.empty()) continue;
            if (seen.insert(NormalizeGroupKey(n)).second) names.push_back(std::move(n));
        }
        for (const auto& [mac, c] : data_.Clients) {
            if (!c) continue;
            std::string n = trimmed(c->Group);
            if (n.empty()) continue;
            if (seen.insert(NormalizeGroupKey(n)).second) names.push_back(std::move(n));
        }
    }
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return unicodeLower(a) < unicodeLower(b); });
    return names;
}

std::vector<ClientRecord> Store::ClientsInGroup(const std::string& name) const {
    std::string key = NormalizeGroupKey(name);
    // Without this, an empty key could match the workstations that have no group.
    if (key.empty()) return {};
    std::vector<ClientRecord> out;
    std::shared_lock lk(mu_);
    for (const auto& [mac, c] : data_.Clients)
        if (c && NormalizeGroupKey(c->Group) == key) out.push_back(*c);
    return out;
}

// Detaches the members and turns off their own settings, but leaves the group's record in place.
// The Custom profile keeps its content; only its use is switched off.
Result<int64_t> Store::ResetGroupToGlobal(const std::string& name) {
    std::string key = NormalizeGroupKey(name);
    if (key.empty()) return Error::make("nome gruppo non valido");
    std::unique_lock lk(mu_);
    int64_t reset = 0;
    for (auto& [mac, c] : data_.Clients) {
        if (c && NormalizeGroupKey(c->Group) == key) {
            c->Group.clear();
            c->UseCustomConfig = false;
            c->PXEMode = "inherit";
            clientChangedLocked(mac);
            ++reset;
        }
    }
    // No member was found, so nothing changed and there is nothing to save.
    if (reset == 0) return int64_t(0);
    if (Error e = saveLocked(lk)) return e;
    return reset;
}

}  // namespace velmio
