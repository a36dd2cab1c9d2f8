// Export of the whole configuration as one backup record and its restore,
// which repairs what a hand-edited or foreign file may carry.
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"
#include "store/new_records.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"
#include "store/store_clock.hpp"

#include <mutex>
#include <shared_mutex>

namespace velmio {

namespace {

constexpr const char* kBackupFormat = "velmio-config-backup";

// Both ends count as valid: 1 and 65535 pass, 0 and 65536 do not.
bool validPort(int64_t p) { return p >= 1 && p <= 65535; }

void normalizeLocaleAndVolumes(KioskProfile& p) {
    p.Language = NormalizeLanguage(p.Language);
    p.KeyboardLayout = NormalizeKeyboardLayout(p.KeyboardLayout);
    p.SinkVolume = clampVolume(p.SinkVolume);
    p.SourceVolume = clampVolume(p.SourceVolume);
}

}  // namespace

// Settings, global profile, groups and clients are copied under one shared lock, so the record
// shows a single moment: no change can fall between the groups and the clients that name them.
ConfigBackup Store::ExportBackup() const {
    ConfigBackup b;
    b.Format = kBackupFormat;
    b.Version = 1;
    b.CreatedAt = formatRFC3339UTC(storeNow());
    std::shared_lock lock(mu_);
    b.Settings = data_.Settings;
    // The hash never leaves with the export; ImportBackup keeps the one the importing machine
    // already has.
    b.Settings.AdminPasswordHash.clear();
    b.Global = data_.Global;
    for (const auto& [k, g] : data_.Groups)
        if (g) b.Groups.emplace(k, g);
    for (const auto& [k, c] : data_.Clients)
        if (c) b.Clients.emplace(k, c);
    return b;
}

// Replaces the whole configuration rather than merging: workstations and groups absent from the
// backup are gone afterwards. The new state is built in locals and moved into data_ only at the
// end. The global profile is prepared first because groups made for clients below are derived from
// it.
Result<int64_t> Store::ImportBackup(const ConfigBackup& b) {
    if (b.Format != kBackupFormat) return Error::make("formato file di backup non riconosciuto");

    std::unique_lock lock(mu_);

    ServerSettings s = b.Settings;
    // What belongs to this machine, not to the configuration, stays.
    s.AdminPasswordHash = data_.Settings.AdminPasswordHash;
    s.ActiveISOVersion = data_.Settings.ActiveISOVersion;
    s.ActiveISOName = data_.Settings.ActiveISOName;
    s.ActiveISOImported = data_.Settings.ActiveISOImported;
    // A bad port does not fail the import: 0 or 70000 becomes 8080 here.
    if (!validPort(s.HTTPPort)) s.HTTPPort = 8080;
    if (!validPort(s.AdminPort)) s.AdminPort = 8090;
    if (s.TransferProtocol != "http" && s.TransferProtocol != "tftp") s.TransferProtocol = "http";
    s.ConsoleLanguage = NormalizeLanguage(s.ConsoleLanguage);

    KioskProfile global = b.Global;
    if (trimSpace(global.Title).empty()) global.Title = "Postazione Velmio";
    if (global.DefaultPXEMode.empty()) global.DefaultPXEMode = "live";
    normalizeLocaleAndVolumes(global);

    std::map<std::string, std::optional<GroupRecord>> groups;
    for (const auto& [k, src] : b.Groups) {
        if (!src) continue;
        GroupRecord g = *src;
        g.Name = trimmed(g.Name);
        if (g.Name.empty()) continue;
        // The key comes from the name again; the file's own key and ID are ignored. When two names
        // give the same key, the later entry in map order wins.
        g.ID = NormalizeGroupKey(g.Name);
        g.Description = trimmed(g.Description);
        if (g.PXEMode.empty()) g.PXEMode = "inherit";
        normalizeLocaleAndVolumes(g.Profile);
        groups[g.ID] = std::move(g);
    }

    std::map<std::string, std::optional<ClientRecord>> clients;
    for (const auto& [k, src] : b.Clients) {
        if (!src) continue;
        std::string mac = NormalizeMAC(src->MAC);
        // The record's own MAC counts first and the map key is the fallback; an entry with neither
        // is dropped.
        if (mac.empty()) mac = NormalizeMAC(k);
        if (mac.empty()) continue;
        ClientRecord c = *src;
        c.MAC = mac;
        c.Name = trimmed(c.Name);
        c.Group = trimmed(c.Group);
        c.Notes = trimmed(c.Notes);
        c.Hostname = sanitizeHostname(c.Hostname);
        if (c.PXEMode.empty()) c.PXEMode = "inherit";
        normalizeLocaleAndVolumes(c.Custom);
        if (!c.Group.empty()) {
            std::string key = NormalizeGroupKey(c.Group);
            auto it = groups.find(key);
            // A client may name a group the file does not list. It gets a record here, with the
            // spelling of the first client that names it.
            if (it == groups.end() || !it->second) groups[key] = newrec::implicitGroupRecord(key, c.Group, global);
        }
        clients[mac] = std::move(c);
    }

    data_.Settings = std::move(s);
    data_.Global = std::move(global);
    data_.Groups = std::move(groups);
    data_.Clients = std::move(clients);
    allClientsChangedLocked();
    // Counts the workstations stored, not the file's entries: two entries with the same MAC count
    // as one. It is read before saveLocked is handed the lock.
    auto count = static_cast<int64_t>(data_.Clients.size());
    if (Error err = saveLocked(lock)) return err;
    return count;
}

}  // namespace velmio
