// The release check: the maker's manifest fetched over HTTPS in the
// background, rate-limited, and the console's on-demand check.
#include "console/release_check.hpp"

#include "console/console.hpp"
#include "console/state_views.hpp"
#include "platform/http_reply.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <mutex>

namespace velmio {

namespace {

namespace bj = boost::json;

constexpr auto kIntervalKnown = std::chrono::hours(6);
constexpr auto kIntervalUnknown = std::chrono::minutes(5);
// The whole check, name resolution included.
constexpr long kManifestTimeoutMs = 4000;
// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// A string member: absent and null give "", another type makes the object
// no manifest.
bool stringMember(const bj::object& o, std::string_view key, std::string& out) {
    const bj::value* v = o.if_contains(key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = trimmed(v->get_string());
    return true;
}

// "server" or "os": an object whose "version" is read and whose "url" must
// be a string when present.
bool versionObject(const bj::object& o, std::string_view key, std::string& version) {
    const bj::value* v = o.if_contains(key);
    if (!v || v->is_null()) return true;
    if (!v->is_object()) return false;
    std::string url;
    return stringMember(v->get_object(), "version", version) && stringMember(v->get_object(), "url", url);
}

std::optional<int64_t> parseInt64(std::string_view s) {
    // One optional sign, as "+20" or "-20".
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty() || s.front() == '+') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Called by libcurl about once a second and on every transfer step, name
// resolution included: a set flag aborts the check at once.
int abortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

size_t collectBody(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t len = size * n;
    if (body->size() + len > kMaxManifestBytes) return 0;  // aborts the transfer
    body->append(data, len);
    return len;
}

// GET of the manifest: the body of a 200 reply, nothing on any failure or
// once cancelled is set.
std::optional<std::string> fetchManifest(const std::string& url, const std::string& version,
                                         const std::atomic<bool>& cancelled) {
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    std::string body;
    const std::string userAgent = "User-Agent: VelmioServer/" + version;
    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    if (headers) {
        if (curl_slist* more = curl_slist_append(headers, userAgent.c_str())) headers = more;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kManifestTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // several threads may check at once
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));
    // A name lookup that never answers is left to libcurl's resolver
    // thread instead of being waited for when the check ends: otherwise
    // cleanup blocks until the system's resolver gives up (10 s and more).
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status != 200) return std::nullopt;
    return body;
}

}  // namespace

std::optional<ReleaseManifest> parseReleaseManifest(std::string_view body) {
    bj::value v;
    std::string err;
    if (!json::parse(body, v, err) || !v.is_object()) return std::nullopt;
    const bj::object& o = v.get_object();
    std::string version, server, os;
    if (!stringMember(o, "version", version) || !versionObject(o, "server", server) ||
        !versionObject(o, "os", os))
        return std::nullopt;
    ReleaseManifest m;
    m.tag = !version.empty() ? version : server;
    if (m.tag.empty()) return std::nullopt;
    m.serverVersion = !server.empty() ? server : m.tag;
    m.osVersion = !os.empty() ? os : m.tag;
    return m;
}

std::string releaseURLSetting(std::string_view value) {
    std::string v = trimmed(value);
    return asciiLower(v) == "off" ? std::string() : v;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
    candidate = trimSpace(candidate);
    current = trimSpace(current);
    if (candidate.empty() || current.empty() || asciiLower(current) == "dev") return false;
    auto c = parseInt64(candidate), cur = parseInt64(current);
    return c && cur && *c > *cur;
}

void Console::refreshLatestRelease(bool force) {
    std::string url;
    {
        std::lock_guard lk(ghMu_);
        const SystemTime t = now();
        const auto interval = latest_.tag.empty() ? SystemTime::duration(kIntervalUnknown)
                                                  : SystemTime::duration(kIntervalKnown);
        if (releaseManifestURL.empty()) return;  // checks turned off
        if (!force && ghLastChecked_ != SystemTime{} && t - ghLastChecked_ < interval) return;
        ghLastChecked_ = t;
        url = releaseManifestURL;
    }
    // The request runs without the lock; failures of any kind are silent
    // and keep what is known.
    auto body = fetchManifest(url, version_, releaseChecksCancelled_);
    if (!body) return;
    auto m = parseReleaseManifest(*body);
    if (!m) return;
    std::lock_guard lk(ghMu_);
    latest_ = {m->tag, releaseDownloadPageURL, m->serverVersion, m->osVersion};
}

void Console::startBackgroundReleaseCheck() {
    background_.run([this] { refreshLatestRelease(false); });
}

LatestRelease Console::latestRelease() {
    std::lock_guard lk(ghMu_);
    return latest_;
}

void Console::setLatestRelease(const LatestRelease& latest, SystemTime checkedAt) {
    std::lock_guard lk(ghMu_);
    latest_ = latest;
    ghLastChecked_ = checkedAt;
}

void Console::handleAdminCheckUpdates(http::Request&, http::ResponseWriter& w) {
    refreshLatestRelease(true);
    const std::string activeISO = store_->GetSettings().ActiveISOVersion;
    bj::object o;
    o["ok"] = true;
    o["active_iso_version"] = activeISO;
    putReleaseFields(o, latestRelease(), version_, activeISO);
    http::writeJSON(w, 200, json::sortedObject(o));
}

}  // namespace velmio
