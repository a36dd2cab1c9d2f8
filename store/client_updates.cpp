// The small per-workstation updates reported by the network services and
// the workstations themselves.
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"
#include "store/new_records.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"
#include "store/store_clock.hpp"

#include <mutex>

namespace velmio {

namespace {

// One answered boot: the firmware's architecture, its address, the contact
// time and the boot count.
void touchPXEBootLocked(persistedData& d, const std::string& key, const std::string& arch,
                        const std::string& clientIP, const std::string& now) {
    ClientRecord& c = newrec::findOrCreateClient(d, key);
    // Stored as given, even when empty, unlike the address below, which keeps its last usable
    // value.
    c.LastArch = arch;
    // A firmware that has no address yet reports the wildcard or broadcast.
    if (!clientIP.empty() && clientIP != "0.0.0.0" && clientIP != "255.255.255.255") c.LastIP = clientIP;
    c.LastSeen = now;
    c.BootCount++;
}

}  // namespace

// Fire and forget: an invalid MAC is skipped and a failed save is not reported to the caller.
void Store::TouchPXEBoot(const std::string& mac, const std::string& arch, const std::string& clientIP) {
    std::string key = NormalizeMAC(mac);
    if (key.empty()) return;
    std::unique_lock lock(mu_);
    touchPXEBootLocked(data_, key, arch, clientIP, formatRFC3339UTC(storeNow()));
    clientChangedLocked(key);
    (void)saveLocked(lock);
}

// The same update as TouchPXEBoot for a whole list, under one lock and with one save: three
// contacts cost one save instead of three. A MAC listed twice counts as two boots.
void Store::TouchPXEBoots(const std::vector<PXEBootContact>& boots) {
    std::unique_lock lock(mu_);
    bool changed = false;
    for (const PXEBootContact& b : boots) {
        std::string key = NormalizeMAC(b.mac);
        if (key.empty()) continue;
        touchPXEBootLocked(data_, key, b.arch, b.clientIP, formatRFC3339UTC(storeNow()));
        clientChangedLocked(key);
        changed = true;
    }
    // With an empty list, or one of invalid MACs only, nothing changed and no save is made.
    if (changed) (void)saveLocked(lock);
}

// A reset wins over the values passed with it. Without a reset, a blank server leaves the
// remembered login as it was, but the contact time is still updated and saved.
Error Store::SaveClientLastLogin(const std::string& mac, const std::string& server, const std::string& domain,
                                 const std::string& user, bool reset) {
    std::string key = NormalizeMAC(mac);
    if (key.empty()) return Error::make("indirizzo MAC non valido");
    std::unique_lock lock(mu_);
    ClientRecord& c = newrec::findOrCreateClient(data_, key);
    clientChangedLocked(key);
    if (reset) {
        c.HasLastUsed = false;
        c.LastUsedServer.clear();
        c.LastUsedDomain.clear();
        c.LastUsedUser.clear();
    } else if (std::string srv = trimmed(server); !srv.empty()) {
        c.HasLastUsed = true;
        c.LastUsedServer = srv;
        c.LastUsedDomain = trimmed(domain);
        c.LastUsedUser = trimmed(user);
    }
    c.LastSeen = formatRFC3339UTC(storeNow());
    return saveLocked(lock);
}

Error Store::SaveClientLocale(const std::string& mac, const std::string& language, const std::string& keyboard,
                              bool reset) {
    std::string key = NormalizeMAC(mac);
    if (key.empty()) return Error::make("indirizzo MAC non valido");
    std::unique_lock lock(mu_);
    ClientRecord& c = newrec::findOrCreateClient(data_, key);
    clientChangedLocked(key);
    // Whether the user may change the locale depends on the resolved profile: the base for this
    // workstation, merged with its own profile when UseCustomConfig is set.
    KioskProfile p = resolveBaseProfileForClientLocked(&c, data_.Global);
    if (c.UseCustomConfig) p = mergeProfile(c.Custom, p);
    // A reset passes even where changes are blocked, so a remembered choice can still be dropped.
    // A refusal leaves the remembered locale untouched.
    if (!p.AllowUserLangChange && !reset)
        return Error::make("modifica lingua/tastiera bloccata dal server per questa postazione");
    if (reset) {
        c.HasLastLocale = false;
        c.LastLanguage.clear();
        c.LastKeyboard.clear();
    } else {
        c.HasLastLocale = true;
        c.LastLanguage = NormalizeLanguage(language);
        c.LastKeyboard = NormalizeKeyboardLayout(keyboard);
    }
    c.LastSeen = formatRFC3339UTC(storeNow());
    return saveLocked(lock);
}

// Unlike the updates above, this creates no record: an unknown or invalid MAC is a no-op, as is a
// user equal to the stored one, so a repeated report costs no save. An empty user is a value like
// any other and clears the field.
void Store::SetClientActiveUser(const std::string& mac, const std::string& user, Durable durable) {
    std::string key = NormalizeMAC(mac);
    std::string u = trimmed(user);
    std::unique_lock lock(mu_);
    ClientRecord* c = key.empty() ? nullptr : newrec::findClient(data_, key);
    if (!c || c->ActiveUser == u) {
        // The lock goes before the callback runs, since mu_ is not recursive and a callback that
        // used the store would block on it. The empty Error tells it there was nothing left to
        // write.
        lock.unlock();
        if (durable) durable({});
        return;
    }
    c->ActiveUser = u;
    clientChangedLocked(key);
    saveLockedThen(lock, std::move(durable));
}

}  // namespace velmio
