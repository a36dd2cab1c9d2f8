// What a workstation receives: its effective configuration (with the
// contact it records) and the boot parameters of its menu.
#include "netboot/adapters.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"
#include "store/effective_config.hpp"
#include "store/new_records.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"
#include "store/store_clock.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace velmio {

namespace {

bool blank(const std::string& s) { return trimSpace(s).empty(); }

// Per-adapter defaults for the server address that serves this client.
void applyAdapterOverride(KioskProfile& p, const ServerSettings& s, const std::string& localIP,
                          const std::string& clientIP, const std::vector<NetAdapterInfo>& adapters) {
    if (s.AdapterOverrides.empty()) return;
    std::string serverIP = FindAdapterIPForClient(localIP, clientIP, adapters);
    if (serverIP.empty()) return;
    auto it = s.AdapterOverrides.find(serverIP);
    if (it == s.AdapterOverrides.end()) return;
    const AdapterProfileOverride& o = it->second;
    if (!blank(o.DefaultServer)) p.DefaultServer = trimmed(o.DefaultServer);
    if (!blank(o.DefaultDomain)) p.DefaultDomain = trimmed(o.DefaultDomain);
    if (!blank(o.RDGateway)) p.RDGateway = trimmed(o.RDGateway);
}

// The language and keyboard a profile resolves to, with the user's own
// choice winning where the profile lets the user choose.
void resolveLocale(const KioskProfile& p, const ClientRecord* c, std::string& lang, std::string& kbd) {
    if (p.AllowUserLangChange && c && c->HasLastLocale) {
        lang = NormalizeLanguage(c->LastLanguage);
        kbd = NormalizeKeyboardLayout(c->LastKeyboard);
        return;
    }
    lang = NormalizeLanguage(p.Language);
    kbd = NormalizeKeyboardLayout(p.KeyboardLayout);
}

}  // namespace

ResolvedConfig Store::ResolveEffectiveConfigForNetwork(const std::string& mac, const std::string& clientIP,
                                                       const std::string& localIP, const std::string& version,
                                                       const std::string& hostnameHint, bool boot,
                                                       Durable durable) {
    std::string key = NormalizeMAC(mac);
    // Listed before the lock: every reader and writer of the store would
    // otherwise wait for the enumeration too.
    std::shared_ptr<const std::vector<NetAdapterInfo>> adapters = CachedIPv4Adapters();
    std::unique_lock lock(mu_);
    // The record as this contact leaves it, for the configuration below.
    std::optional<ClientRecord> rec;
    if (!key.empty()) {
        ClientRecord* c = newrec::findClient(data_, key);
        if (!c) {
            c = &newrec::findOrCreateClient(data_, key);
            c->Hostname = sanitizeHostname(hostnameHint);
        }
        clientChangedLocked(key);
        if (!clientIP.empty()) c->LastIP = clientIP;
        if (!version.empty()) c->LastVersion = version;
        c->LastSeen = formatRFC3339UTC(storeNow());
        if (boot) c->BootCount++;
        rec = *c;
    }
    // The contact is recorded: save it (this releases the lock). A failed
    // save keeps the contact in memory for the next one.
    if (rec) {
        saveLockedThen(lock, std::move(durable));
    } else {
        lock.unlock();
        if (durable) durable({});
    }

    // What the workstation receives is worked out under the read lock:
    // contacts that arrive together do not wait for each other here.
    std::shared_lock read(mu_);
    KioskProfile p = data_.Global;
    applyAdapterOverride(p, data_.Settings, localIP, clientIP, *adapters);
    KioskProfile e = p;
    const ClientRecord* c = rec ? &*rec : nullptr;
    std::string hostname;
    if (c) {
        e = resolveBaseProfileForClientLocked(c, p);
        if (c->UseCustomConfig) e = mergeProfile(c->Custom, e);
        e.EnableVNC = data_.Global.EnableVNC;
        e.VNCPassword = data_.Global.VNCPassword;
        e.VNCRequireConsent = data_.Global.VNCRequireConsent;
        if (c->HasLastUsed && !e.ClearAllOnDisconnect) {
            if (e.AllowUserServerChange && !blank(c->LastUsedServer)) e.DefaultServer = c->LastUsedServer;
            if (e.AllowUserDomainChange) e.DefaultDomain = c->LastUsedDomain;
            e.DefaultUser = c->LastUsedUser;
        }
        hostname = c->Hostname;
        if (hostname.empty() && !c->Name.empty()) hostname = sanitizeHostname(c->Name);
    }

    std::string lang, kbd;
    resolveLocale(e, c, lang, kbd);
    ResolvedConfig out;
    out.config = buildEffectiveConfig(e, data_.Global, lang, kbd, hostname);
    read.unlock();
    out.revision = effectiveConfigRevision(out.config);
    return out;
}

PXEBootParams Store::ResolvePXEBootParamsForMAC(const std::string& mac) const {
    std::string key = NormalizeMAC(mac);
    std::shared_lock lock(mu_);

    KioskProfile q = data_.Global;
    PXEBootParams out;
    out.mode = data_.Global.DefaultPXEMode.empty() ? std::string("live") : data_.Global.DefaultPXEMode;
    const ClientRecord* c = key.empty() ? nullptr : newrec::findClient(data_, key);
    if (c) {
        if (const GroupRecord* g = findGroupLocked(c->Group)) {
            if (!g->PXEMode.empty() && g->PXEMode != "inherit") out.mode = g->PXEMode;
            if (g->UseCustomConfig) q = mergeProfile(g->Profile, q);
        }
        if (!c->PXEMode.empty() && c->PXEMode != "inherit") out.mode = c->PXEMode;
        if (c->UseCustomConfig) q = mergeProfile(c->Custom, q);
    }
    resolveLocale(q, c, out.language, out.keyboard);
    return out;
}

}  // namespace velmio
