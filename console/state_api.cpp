// The console's state snapshot and its language endpoints.
#include "console/console.hpp"
#include "console/state_views.hpp"
#include "netboot/adapters.hpp"
#include "osimage/extract.hpp"
#include "osimage/os_image.hpp"
#include "platform/http_json.hpp"
#include "platform/http_reply.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/records_json.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

namespace velmio {

namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxLanguageBody = 64 * 1024;

// FNV-1a over the encoded reply: a cheap tag that changes with every byte.
std::string replyTag(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // The quotes are part of an ETag's syntax, and tagMatches compares them too. Padding keeps the
    // length fixed: a hash of 0x1f is written as 000000000000001f between the quotes.
    return fmt::format("\"{:016x}\"", h);
}

// If-None-Match names this tag (a list of tags, or "*").
bool tagMatches(const std::string& ifNoneMatch, const std::string& tag) {
    if (trimSpace(ifNoneMatch) == "*") return true;
    std::string_view rest = ifNoneMatch;
    // Takes one list item per round. For W/"a", "b" the first round compares "a" and the second
    // "b"; the last item has no comma, so substr runs to the end and the loop breaks after it.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = trimSpace(rest.substr(0, comma));
        // If-None-Match uses weak comparison, so a tag that came back marked W/ still matches the
        // strong one sent out.
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == tag) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// Ports below 1 mean the service has not bound yet: show the setting.
int64_t portOr(int active, int64_t setting) { return active >= 1 ? active : setting; }

}  // namespace

bj::object clientView(const ClientRecord& c, const VNCTarget& vnc, SystemTime moment) {
    bj::object o = toJSON(c);
    // A LastSeen that does not parse leaves the client offline with an empty last_seen_fmt.
    // Otherwise the limit is inclusive: 65 s after the contact the client is still online, at 66 s
    // it is not.
    bool online = false;
    std::string fmtSeen;
    if (auto seen = parseRFC3339(c.LastSeen)) {
        // A contact stamped in the future (a clock step) still counts.
        online = moment - *seen <= kClientOnlineWindow;
        fmtSeen = formatLocalDMY(*seen);
    }
    o["online"] = online;
    o["last_seen_fmt"] = fmtSeen;
    o["effective_vnc_enabled"] = vnc.enabled;
    o["effective_vnc_password"] = vnc.password;
    o["effective_vnc_require_consent"] = vnc.requireConsent;
    return o;
}

void putReleaseFields(bj::object& o, const LatestRelease& latest, const std::string& serverVersion,
                      const std::string& activeISOVersion) {
    o["server_version"] = serverVersion;
    o["latest_server_version"] = latest.serverVersion;
    o["latest_os_version"] = latest.osVersion;
    o["latest_release_url"] = latest.url;
    // Both flags stay false while either side is empty or not a whole number, so an unknown
    // release is not offered as an update. The comparison is numeric: 100 is newer than 99, which
    // a text comparison would deny.
    o["server_update_available"] = isNewerVersion(latest.serverVersion, serverVersion);
    o["os_update_available"] = isNewerVersion(latest.osVersion, activeISOVersion);
}

bj::object groupView(const GroupRecord& g, const std::vector<ClientRecord>& clients) {
    bj::object o = toJSON(g);
    int64_t count = 0;
    for (const ClientRecord& c : clients) {
        // The client's group is normalised before it is compared, while the record's ID is taken
        // as it stands. A client without a group gives an empty key and is counted nowhere, even
        // if a record had an empty ID.
        const std::string key = NormalizeGroupKey(c.Group);
        if (!key.empty() && key == g.ID) ++count;
    }
    o["client_count"] = count;
    return o;
}

// Collects the parts one after another from the store, the host and the OS image, with no lock
// held across them here, so a change made meanwhile may show in one part and not in another. The
// finished object is then encoded once for its tag, and the body is sent only if the browser does
// not already hold that tag.
void Console::handleAdminState(http::Request& r, http::ResponseWriter& w) {
    // "view=compact" leaves out the profiles of workstations that do not
    // use one of their own (the bulk of the reply at a large site).
    const bool compact = r.query().get("view") == "compact";
    ServerSettings settings = store_->GetSettings();
    // Must be read before the next line empties the hash, which is the only sign that a password
    // is set. Only this local copy is changed, not the store.
    const bool hasPassword = !settings.AdminPasswordHash.empty();
    settings.AdminPasswordHash.clear();  // an empty hash is left out of the JSON

    const auto [tftpRunning, tftpErr] = host_.tftpStatus();
    const ProxyDHCPStatus dhcp = host_.proxyDHCPStatus();
    const PXERootStatus root = CheckPXERootReady(store_->PXERoot());
    const std::vector<NetAdapterInfo> adapters = ListIPv4Adapters();
    const std::vector<NetAdapterInfo> targets = ResolveTargetAdaptersMulti("", settings.BindIP, settings.BindIPs);
    const std::string effectiveIP = ResolveServerIPMulti("", settings.BindIP, settings.BindIPs);

    // One list serves both the client views and the group counts, so the two agree within a reply.
    const std::vector<ClientRecord> clients = store_->ListClients();
    const SystemTime moment = now();
    bj::array clientViews;
    clientViews.reserve(clients.size());
    for (const ClientRecord& c : clients) {
        bj::object v = clientView(c, store_->GetClientVNCTarget(c.MAC), moment);
        // UseCustomConfig itself stays in the view, so the reader can tell a profile left out from
        // one in use.
        if (compact && !c.UseCustomConfig) v.erase("custom");
        clientViews.push_back(std::move(v));
    }

    const auto [importingISO, importMessage] = osImage_.importStatus();

    // The reply does not depend on this check finishing: latestRelease below returns what is known
    // at that moment, and a newer result shows up in a later poll. Frequent polls are fine because
    // refreshLatestRelease(false) returns early until its interval has passed.
    startBackgroundReleaseCheck();

    const LatestRelease latest = latestRelease();
    const HTTPState ports = host_.httpState();

    const bool usbReady = osImage_.usbISOReady();
    bj::array groupViews;
    for (const GroupRecord& g : store_->ListGroupRecords()) groupViews.push_back(groupView(g, clients));

    bj::object files;
    for (const auto& [path, present] : root.files) files[path] = present;  // std::map: ascending keys

    bj::object services;
    services["tftp_running"] = tftpRunning;
    services["tftp_error"] = tftpErr;
    services["dhcp_67_active"] = dhcp.port67Active;
    services["dhcp_4011_active"] = dhcp.port4011Active;
    services["dhcp_coexist"] = dhcp.coexistDHCP;
    services["dhcp_error"] = dhcp.lastErr;
    services["iso_ready"] = root.ready;
    services["usb_iso_ready"] = usbReady;
    services["iso_files"] = std::move(files);
    services["importing_iso"] = importingISO;
    services["import_message"] = importMessage;
    services["active_http_port"] = portOr(ports.activeHTTPPort, settings.HTTPPort);
    services["configured_http_port"] = portOr(ports.configuredHTTPPort, settings.HTTPPort);
    services["http_port_fallback"] = ports.httpFallbackActive;
    services["active_admin_port"] = portOr(ports.activeAdminPort, settings.AdminPort);
    services["configured_admin_port"] = portOr(ports.configuredAdminPort, settings.AdminPort);
    services["admin_port_fallback"] = ports.adminFallbackActive;

    bj::array groups;
    for (const std::string& g : store_->ListGroups()) groups.emplace_back(g);
    bj::array effectiveIPs;
    for (const NetAdapterInfo& a : targets)
        if (!a.IP.empty()) effectiveIPs.emplace_back(a.IP);
    bj::array adapterList;
    for (const NetAdapterInfo& a : adapters) adapterList.push_back(toJSON(a));
    bj::array events;
    for (const EventLogEntry& e : store_->GetEvents()) events.push_back(toJSON(e));

    bj::object o;
    o["ok"] = true;
    putReleaseFields(o, latest, version_, settings.ActiveISOVersion);
    // These two keys repeat data of the same release check; latest_github_url is the same address
    // as latest_release_url.
    o["latest_github_version"] = latest.tag;
    o["latest_github_url"] = latest.url;
    o["groups"] = std::move(groups);
    o["group_records"] = std::move(groupViews);
    o["data_dir"] = store_->DataDir();
    o["has_password"] = hasPassword;
    o["effective_ip"] = effectiveIP;
    o["effective_ips"] = std::move(effectiveIPs);
    o["adapters"] = std::move(adapterList);
    o["settings"] = toJSON(settings);
    o["global"] = toJSON(store_->GetGlobalProfile());
    o["clients"] = std::move(clientViews);
    o["events"] = std::move(events);
    o["services"] = json::sortedObject(services);
    // Sorting gives the keys an order that does not depend on the assignments above, so equal
    // content encodes to equal text and gets an equal tag.
    const bj::value reply = json::sortedObject(o);
    // A poll that finds nothing changed gets 304 without the body.
    const std::string tag = replyTag(json::encodeCompact(reply));
    // Set before the branch so that the 304 carries the tag as well. With no-cache the browser may
    // keep the reply but must ask again before using it, which is what brings If-None-Match here.
    w.header().set("ETag", tag);
    w.header().set("Cache-Control", "no-cache");
    if (tagMatches(r.header("If-None-Match"), tag)) {
        w.writeHeader(304);
        return;
    }
    http::writeJSON(w, 200, reply);
}

void Console::handlePublicUIInfo(http::Request&, http::ResponseWriter& w) {
    http::writeJSON(w, 200,
                    bj::object{{"console_language", NormalizeLanguage(store_->GetSettings().ConsoleLanguage)},
                               {"ok", true},
                               {"server_version", version_}});
}

void Console::handleAdminConsoleLanguage(http::Request& r, http::ResponseWriter& w) {
    std::string language;
    bool valid = false;
    // A null body, an object without the key and a null language are all valid and pass an empty
    // string on to the store. A language of another type, such as 5, or a body that is an array
    // gets the 400 below.
    if (auto v = http::readJSONBody(r, kMaxLanguageBody); v && (v->is_object() || v->is_null())) {
        valid = true;
        if (v->is_object()) {
            if (const bj::value* l = v->get_object().if_contains("language"); l && !l->is_null()) {
                if (l->is_string()) language = trimmed(l->get_string());
                else valid = false;
            }
        }
    }
    if (!valid) {
        http::writeJSON(w, 400, bj::object{{"ok", false}});
        return;
    }
    if (Error err = store_->SetConsoleLanguage(language)) {
        http::replyError(w, 500, err.text());
        return;
    }
    // Answers with the normalised form, the same one handlePublicUIInfo reports, so it can differ
    // from the text that was sent.
    http::writeJSON(w, 200, bj::object{{"language", NormalizeLanguage(language)}, {"ok", true}});
}

}  // namespace velmio
