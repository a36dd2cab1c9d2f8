#include "store/store.hpp"

#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/runtime.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"
#include "store/normalize.hpp"
#include "store/records_json.hpp"
#include "store/store_load.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <mutex>

namespace velmio {

namespace {

constexpr size_t kMaxEvents = 150;
constexpr unsigned kDocumentMode = 0600;
constexpr unsigned kDirMode = 0755;

std::string nowLocalDMY() { return formatLocalDMY(std::chrono::system_clock::now()); }

}  // namespace

Store::Store(std::string dataDir) : dataDir_(std::move(dataDir)), filePath_(platform::joinPath(dataDir_, "config.json")) {}

Result<std::shared_ptr<Store>> Store::NewStore(const std::string& dataDir) {
    if (Error e = platform::makeDirAll(platform::joinPath(dataDir, "pxeroot"), kDirMode)) return e;
    if (Error e = platform::makeDirAll(platform::joinPath(dataDir, "isos"), kDirMode)) return e;
    std::shared_ptr<Store> s(new Store(dataDir));
    s->load();
    return s;
}

std::string Store::PXERoot() const { return platform::joinPath(dataDir_, "pxeroot"); }

void Store::load() {
    // Runs before the store is shared; no lock needed.
    auto text = platform::readFile(filePath_);
    if (!text && platform::isNotFound(text.error())) {
        (void)saveUnshared();
        return;
    }
    if (!text) {
        keepUnreadableCopy_ = true;
        return;
    }
    persistedData migrated;
    if (storeload::decodeAndMigrate(*text, migrated)) {
        keepUnreadableCopy_ = true;
        return;
    }
    data_ = std::move(migrated);
    docText_.markAllClientsChanged();
    // Every record's text is made now rather than by the first save: at
    // 50,000 workstations that takes about as long as several saves, and
    // the first contacts after the start would wait for it.
    docText_.pieces(data_, savePieces_);
    // Reading a large document leaves its parsed form's memory with the
    // allocator; the server should not carry that peak for its lifetime.
    text = std::string();
    platform::returnFreedMemory();
}

// A change marks what it changed and joins the pending batch while it
// holds the write lock; the lock is released before the batch is written.
// The writer takes, under the read lock, a snapshot of the document's text
// (so it holds every change of the batch; only changed workstation records
// are encoded again), and writes it durably (the slow part) without the
// lock, so that readers and the next batch's changes go on meanwhile.
void Store::beforeSaveLocked() {
    if (keepUnreadableCopy_) {
        // The document on disk could not be used at start. Before the first
        // save replaces it, keep it beside as "config.json.invalid" so a
        // hand-edited file with a typo is not lost.
        keepUnreadableCopy_ = false;
        std::error_code ec;
        std::filesystem::copy_file(filePath_, filePath_ + ".invalid",
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec) std::filesystem::permissions(filePath_ + ".invalid", std::filesystem::perms(kDocumentMode), ec);
    }
}

Error Store::saveLocked(WriteLock& lock) {
    beforeSaveLocked();
    auto mine = commit_.join();
    lock.unlock();
    return commit_.wait(mine);
}

void Store::saveLockedThen(WriteLock& lock, Durable durable) {
    if (!durable) {
        (void)saveLocked(lock);
        return;
    }
    beforeSaveLocked();
    auto mine = commit_.join();
    lock.unlock();
    commit_.whenWritten(mine, shared_from_this(), std::move(durable));
}

Error Store::writeDocument(std::function<void()>& afterwards) {
    {
        std::shared_lock read(mu_);
        docText_.pieces(data_, savePieces_);
    }
    savePieces_.push_back("\n");
    auto replaced = std::make_shared<platform::File>();
    Error err = platform::replaceFileDurably(filePath_, savePieces_, kDocumentMode, replaced.get());
    // The previous document's space is given back when it is closed: after
    // the callers were answered.
    if (replaced->isOpen()) afterwards = [replaced] { (void)replaced->close(); };
    return err;
}

Error Store::saveUnshared() { return commit_.wait(commit_.join()); }

ServerSettings Store::GetSettings() const {
    std::shared_lock lk(mu_);
    return data_.Settings;
}

Error Store::SetConsoleLanguage(const std::string& lang) {
    std::unique_lock lk(mu_);
    data_.Settings.ConsoleLanguage = NormalizeLanguage(lang);
    return saveLocked(lk);
}

Error Store::SetPorts(int64_t httpPort, int64_t adminPort) {
    std::unique_lock lk(mu_);
    auto valid = [](int64_t p) { return p >= 1 && p <= 65535; };
    int64_t h = valid(httpPort) ? httpPort : data_.Settings.HTTPPort;
    int64_t a = valid(adminPort) ? adminPort : data_.Settings.AdminPort;
    if (h == a) return errorf("la porta HTTP PXE ({}) e la porta Console Admin ({}) devono essere diverse", h, a);
    data_.Settings.HTTPPort = h;
    data_.Settings.AdminPort = a;
    return saveLocked(lk);
}

Error Store::UpdateSettings(const std::string& newPassword, const ServerSettings& s) {
    std::unique_lock lk(mu_);
    const ServerSettings& cur = data_.Settings;
    ServerSettings n;
    n.BindIPs = NormalizeBindIPs(s.BindIP, s.BindIPs);
    n.BindIP = bindIPMarker(n.BindIPs);
    for (const auto& [key, o] : s.AdapterOverrides) {
        std::string ip;
        if (!parseIPv4Text(trimSpace(key), ip)) continue;
        AdapterProfileOverride kept{trimmed(o.DefaultServer), trimmed(o.DefaultDomain), ""};
        if (kept.DefaultServer.empty() && kept.DefaultDomain.empty()) continue;
        n.AdapterOverrides.insert_or_assign(std::move(ip), std::move(kept));
    }
    n.HTTPPort = (s.HTTPPort >= 1 && s.HTTPPort <= 65535) ? s.HTTPPort : 8080;
    n.AdminPort = (s.AdminPort >= 1 && s.AdminPort <= 65535) ? s.AdminPort : 8090;
    n.EnableTFTP = s.EnableTFTP;
    n.EnableProxyDHCP = s.EnableProxyDHCP;
    n.ForceAdminHTTPS = s.ForceAdminHTTPS;
    n.TransferProtocol = s.TransferProtocol == "tftp" ? "tftp" : "http";
    n.ConsoleLanguage = NormalizeLanguage(s.ConsoleLanguage.empty() ? cur.ConsoleLanguage : s.ConsoleLanguage);
    if (newPassword == "__CLEAR__") n.AdminPasswordHash.clear();
    else if (!newPassword.empty()) n.AdminPasswordHash = HashPassword(newPassword);
    else n.AdminPasswordHash = cur.AdminPasswordHash;
    n.ActiveISOVersion = cur.ActiveISOVersion;
    n.ActiveISOName = cur.ActiveISOName;
    n.ActiveISOImported = cur.ActiveISOImported;
    data_.Settings = std::move(n);
    return saveLocked(lk);
}

Error Store::SetActiveISO(const std::string& version, const std::string& isoName) {
    std::unique_lock lk(mu_);
    data_.Settings.ActiveISOVersion = version;
    data_.Settings.ActiveISOName = isoName;
    data_.Settings.ActiveISOImported = nowLocalDMY();
    return saveLocked(lk);
}

KioskProfile Store::GetGlobalProfile() const {
    std::shared_lock lk(mu_);
    return data_.Global;
}

Error Store::UpdateGlobalProfile(const KioskProfile& p) {
    KioskProfile g = p;
    if (trimSpace(g.Title).empty()) g.Title = "Postazione Velmio";
    if (g.DefaultPXEMode.empty()) g.DefaultPXEMode = "live";
    g.Language = NormalizeLanguage(g.Language);
    g.KeyboardLayout = NormalizeKeyboardLayout(g.KeyboardLayout);
    g.SinkVolume = clampVolume(g.SinkVolume);
    g.SourceVolume = clampVolume(g.SourceVolume);
    std::unique_lock lk(mu_);
    data_.Global = std::move(g);
    return saveLocked(lk);
}

void Store::AddEvent(const std::string& level, const std::string& message) {
    EventLogEntry e{nowLocalDMY(), level, message};
    {
        std::unique_lock lk(mu_);
        events_.push_front(e);
        while (events_.size() > kMaxEvents) events_.pop_back();
    }
    std::lock_guard lk(listenerMu_);
    if (eventListener_) eventListener_(e);
}

void Store::SetEventListener(std::function<void(const EventLogEntry&)> listener) {
    std::lock_guard lk(listenerMu_);
    eventListener_ = std::move(listener);
}

std::vector<EventLogEntry> Store::GetEvents() const {
    std::shared_lock lk(mu_);
    return {events_.begin(), events_.end()};
}

persistedData Store::Snapshot() const {
    std::shared_lock lk(mu_);
    return data_;
}

std::string HashPassword(const std::string& password) {
    // The prefix is part of every stored hash: changing it invalidates all
    // console passwords already set.
    const std::string input = "ward-kiosk-hash-9:" + password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size_t(len) * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace velmio
