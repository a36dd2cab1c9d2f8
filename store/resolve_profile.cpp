// The three profile levels (global, group, workstation) and how one level
// overrides the one below it.
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"

namespace velmio {

namespace {
bool blank(const std::string& s) { return trimSpace(s).empty(); }
}  // namespace

KioskProfile mergeProfile(const KioskProfile& override_, const KioskProfile& base) {
    KioskProfile out = override_;
    if (blank(override_.DefaultServer)) out.DefaultServer = base.DefaultServer;
    // A level that forbids changing the domain means its empty domain.
    if (blank(override_.DefaultDomain) && override_.AllowUserDomainChange) out.DefaultDomain = base.DefaultDomain;
    if (blank(override_.RDGateway)) out.RDGateway = base.RDGateway;
    if (blank(override_.Title)) out.Title = base.Title;
    if (blank(override_.Subtitle)) out.Subtitle = base.Subtitle;
    if (override_.EnableVNC && blank(override_.VNCPassword)) out.VNCPassword = base.VNCPassword;
    return out;
}

const GroupRecord* Store::findGroupLocked(const std::string& groupText) const {
    std::string key = NormalizeGroupKey(groupText);
    if (key.empty()) return nullptr;
    auto it = data_.Groups.find(key);
    if (it == data_.Groups.end() || !it->second) return nullptr;
    return &*it->second;
}

KioskProfile Store::resolveBaseProfileForClientLocked(const ClientRecord* c, const KioskProfile& base) const {
    if (!c) return base;
    const GroupRecord* g = findGroupLocked(c->Group);
    if (!g || !g->UseCustomConfig) return base;
    KioskProfile out = mergeProfile(g->Profile, base);
    // Remote assistance is configured globally only.
    out.EnableVNC = base.EnableVNC;
    out.VNCPassword = base.VNCPassword;
    out.VNCRequireConsent = base.VNCRequireConsent;
    return out;
}

}  // namespace velmio
