// What the remote-assistance relay needs to know about a workstation, and
// its audit trail.
#include "platform/fs.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"
#include "store/new_records.hpp"
#include "store/normalize.hpp"
#include "store/store.hpp"
#include "store/store_clock.hpp"

#include <mutex>
#include <shared_mutex>

namespace velmio {

VNCTarget Store::GetClientVNCTarget(const std::string& mac) const {
    VNCTarget t;
    t.requireConsent = true;
    std::string key = NormalizeMAC(mac);
    if (key.empty()) return t;
    std::shared_lock lock(mu_);
    const ClientRecord* c = newrec::findClient(data_, key);
    if (!c) return t;
    const KioskProfile& g = data_.Global;
    t.address = trimmed(c->LastIP);
    t.name = trimmed(c->Name);
    t.password = trimmed(g.VNCPassword);
    t.enabled = g.EnableVNC && !t.password.empty();
    t.requireConsent = g.VNCRequireConsent;
    t.found = true;
    return t;
}

void Store::AppendVNCAudit(const std::string& line) {
    std::unique_lock lock(mu_);
    // Stamped under the lock so that the stamps follow the order of lines.
    std::string text = formatRFC3339Local(storeNow());
    text += ' ';
    text += trimSpace(line);
    text += '\n';
    std::string path = dataDir_ + "/vnc-audit.log";
    // One write per line keeps lines whole; failures are not reported.
    if (auto log = platform::openForAppend(path, 0600)) (void)log->writeAll(text);
}

}  // namespace velmio
