/*
 * Turns the text of config.json into a migrated document, using the decoded records together with
 * the raw JSON tree, which still tells a missing key from one stored as false or zero. The order
 * of the steps matters: the global profile is completed first, because implicit groups copy it and
 * workstations inherit from it. All work happens on a local document that is moved to the caller
 * at the end, so an error leaves the output as it was.
 */
#include "store/store_load.hpp"

#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/records_json.hpp"

namespace velmio::storeload {

namespace bj = boost::json;

namespace {

// The raw view: the object under `key`, or nullptr when it is absent or not
// an object.
const bj::object* objectAt(const bj::object* parent, std::string_view key) {
    // Accepting a null parent lets lookups be nested: a missing outer object simply yields nullptr
    // for the inner one.
    if (parent == nullptr) return nullptr;
    auto it = parent->find(key);
    if (it == parent->end() || !it->value().is_object()) return nullptr;
    return &it->value().get_object();
}

// Without a raw object every key counts as missing. A key that is present with a null value does
// not.
bool absent(const bj::object* raw, std::string_view key) { return raw == nullptr || !raw->contains(key); }

void migrateSettings(ServerSettings& s) {
    if (s.HTTPPort < 1) s.HTTPPort = 8080;
    if (s.AdminPort < 1) s.AdminPort = 8090;
    // The list is normalised first because the single BindIP marker on the next line is derived
    // from it.
    s.BindIPs = NormalizeBindIPs(s.BindIP, s.BindIPs);
    s.BindIP = bindIPMarker(s.BindIPs);
    if (s.TransferProtocol.empty()) s.TransferProtocol = "http";
    s.ConsoleLanguage = NormalizeLanguage(s.ConsoleLanguage);
}

// Profile switches added after the first documents were written: a
// document without one gets it allowed (global profile) or inherited from
// the global profile (a workstation's own profile).
constexpr bool KioskProfile::*kLaterProfileFlags[] = {
        &KioskProfile::AllowUserServerChange, &KioskProfile::AllowUserDomainChange,
        &KioskProfile::AllowUserNetChange,    &KioskProfile::AllowUserBtChange,
        &KioskProfile::AllowUserAudioChange,  &KioskProfile::AllowUserMicChange,
        &KioskProfile::AllowUserDisplayChange, &KioskProfile::EnableAudio,
};

// The profile's own key of a member is absent from the raw profile object.
template <class T>
bool absentIn(const bj::object* raw, T KioskProfile::*member) {
    return absent(raw, profileKey(member));
}

void migrateGlobal(KioskProfile& g, const bj::object* raw) {
    // The product's former default title is replaced; any edited title stays.
    if (g.Title.empty() || g.Title == "Postazione Thin Client RDP") g.Title = "Postazione Velmio";
    if (g.DefaultPXEMode.empty()) g.DefaultPXEMode = "live";
    // The language decides for the layout too: when it is empty, a stored layout is overwritten
    // and language changes are allowed, even if the document said false.
    if (!g.Language.empty()) {
        g.Language = NormalizeLanguage(g.Language);
        g.KeyboardLayout = NormalizeKeyboardLayout(g.KeyboardLayout);
    } else {
        g.Language = "it";
        g.KeyboardLayout = "it";
        g.AllowUserLangChange = true;
    }
    // Permissions added after the first documents were written default to
    // allowed when the document predates them.
    for (auto flag : kLaterProfileFlags)
        if (absentIn(raw, flag)) g.*flag = true;
    if (absentIn(raw, &KioskProfile::VNCRequireConsent)) g.VNCRequireConsent = true;
    // Only a pair of zeros counts as unset; 0 and 40, for example, stay as they are.
    if (g.SinkVolume == 0 && g.SourceVolume == 0) {
        g.SinkVolume = 85;
        g.SourceVolume = 85;
    }
}

void migrateGroups(persistedData& d, const bj::object* rawGroups) {
    // Groups are collected in a new map because their keys may change; entries without a record or
    // with a blank name are dropped on the way.
    std::map<std::string, std::optional<GroupRecord>> out;
    for (auto& [fileKey, entry] : d.Groups) {
        if (!entry) continue;
        GroupRecord g = std::move(*entry);
        std::string name = trimmed(g.Name);
        if (name.empty()) continue;
        g.Name = name;
        g.ID = NormalizeGroupKey(name);
        // The raw tree still uses the key from the file, so the lookup takes fileKey and not the
        // new ID.
        if (const bj::object* raw = objectAt(rawGroups, fileKey)) {
            if (!raw->contains("use_custom_config")) g.UseCustomConfig = true;
            if (absentIn(objectAt(raw, "profile"), &KioskProfile::AllowUserDisplayChange))
                g.Profile.AllowUserDisplayChange = true;
        }
        if (g.PXEMode.empty()) g.PXEMode = "inherit";
        g.Profile.Language = NormalizeLanguage(g.Profile.Language);
        g.Profile.KeyboardLayout = NormalizeKeyboardLayout(g.Profile.KeyboardLayout);
        g.Profile.SinkVolume = clampVolume(g.Profile.SinkVolume);
        g.Profile.SourceVolume = clampVolume(g.Profile.SourceVolume);
        // Two entries that end up under one key: the one already stored
        // under that key wins, else the first in key order.
        auto it = out.find(g.ID);
        // For example, if entries "a" and "b" both normalise to "b", "a" is stored first and "b"
        // then replaces it; if "a" and "c" do, "a" stays.
        if (it == out.end() || fileKey == g.ID) {
            // The key is a separate copy, since moving g.ID out could leave the stored record
            // without its ID.
            std::string id = g.ID;
            out.insert_or_assign(std::move(id), std::move(g));
        }
    }
    d.Groups = std::move(out);
}

void addImplicitGroups(persistedData& d) {
    for (const auto& [mac, c] : d.Clients) {
        if (!c) continue;
        std::string text = trimmed(c->Group);
        if (text.empty()) continue;
        std::string key = NormalizeGroupKey(text);
        // Also covers several workstations naming the same group: the first one adds it, the
        // others find it here.
        if (d.Groups.count(key) != 0) continue;
        GroupRecord g;
        g.ID = key;
        g.Name = text;
        g.UseCustomConfig = false;
        g.PXEMode = "inherit";
        // The volumes are copied unclamped; once saved, the group passes through migrateGroups on
        // the next load, which clamps them.
        g.Profile = d.Global;
        d.Groups.emplace(key, std::move(g));
    }
}

void migrateClients(persistedData& d, const bj::object* rawClients) {
    const KioskProfile& g = d.Global;
    for (auto& [mac, entry] : d.Clients) {
        if (!entry) continue;
        KioskProfile& p = entry->Custom;
        const bj::object* raw = objectAt(objectAt(rawClients, mac), "custom");
        if (!p.Language.empty()) {
            p.Language = NormalizeLanguage(p.Language);
            p.KeyboardLayout = NormalizeKeyboardLayout(p.KeyboardLayout);
        } else {
            p.Language = g.Language;
            p.KeyboardLayout = g.KeyboardLayout;
            p.AllowUserLangChange = g.AllowUserLangChange;
        }
        // A missing switch follows the global one, while a stored false stays false even where the
        // global profile allows it.
        for (auto flag : kLaterProfileFlags)
            if (absentIn(raw, flag)) p.*flag = g.*flag;
        // Switch and password are taken over together, so a missing enable key also replaces a
        // password the workstation had of its own.
        if (absentIn(raw, &KioskProfile::EnableVNC)) {
            p.EnableVNC = g.EnableVNC;
            p.VNCPassword = g.VNCPassword;
        }
        if (absentIn(raw, &KioskProfile::VNCRequireConsent)) p.VNCRequireConsent = g.VNCRequireConsent;
        if (entry->HasLastLocale) {
            entry->LastLanguage = NormalizeLanguage(entry->LastLanguage);
            entry->LastKeyboard = NormalizeKeyboardLayout(entry->LastKeyboard);
        }
    }
}

}  // namespace

void migrate(persistedData& d, const bj::value& root) {
    const bj::object* top = root.is_object() ? &root.get_object() : nullptr;
    migrateSettings(d.Settings);
    migrateGlobal(d.Global, objectAt(top, "global"));
    migrateGroups(d, objectAt(top, "groups"));
    // Must follow migrateGroups: the test for an existing group compares normalised keys, which
    // the map has only after that step.
    addImplicitGroups(d);
    migrateClients(d, objectAt(top, "clients"));
}

Error decodeAndMigrate(std::string_view text, persistedData& out) {
    bj::value root;
    std::string err;
    if (!json::parse(text, root, err)) return Error::make(err);
    // Starting from an empty document keeps members the text lacks empty, which is what the
    // migration tests for.
    persistedData d = emptyPersistedData();
    if (Error e = fromJSON(root, d)) return e;
    migrate(d, root);
    out = std::move(d);
    return {};
}

}  // namespace velmio::storeload
