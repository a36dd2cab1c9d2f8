#pragma once
// The configuration store: the one owner of config.json and of the event
// log. Every method is safe from any thread; results are copies. Methods
// whose names end in "Locked" expect the caller to hold `mu`.
#include "platform/error.hpp"
#include "store/group_commit.hpp"
#include "store/records.hpp"
#include "store/records_json.hpp"

#include <boost/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmio {

// The effective configuration of a workstation: 30 keys in ascending order.
using EffectiveConfig = std::map<std::string, boost::json::value>;

struct ResolvedConfig {
    EffectiveConfig config;
    std::string revision;  // 16 lower-case hexadecimal digits
};

struct PXEBootParams {
    std::string mode;      // "live", "menu", "nomodeset", "install", ...
    std::string language;  // normalised language
    std::string keyboard;  // normalised keyboard layout
};

struct VNCTarget {
    std::string address;
    std::string name;
    bool enabled = false;
    std::string password;
    bool requireConsent = false;
    bool found = false;
};

class Store : public std::enable_shared_from_this<Store> {
public:
    // Told, once a change is durable, the error of the save that held it.
    using Durable = GroupCommit::Done;

    // Creates pxeroot and isos, then loads (and migrates) config.json.
    static Result<std::shared_ptr<Store>> NewStore(const std::string& dataDir);

    const std::string& DataDir() const { return dataDir_; }
    std::string PXERoot() const;
    const std::string& FilePath() const { return filePath_; }

    // Settings and global profile.
    ServerSettings GetSettings() const;
    Error SetConsoleLanguage(const std::string& lang);
    Error SetPorts(int64_t httpPort, int64_t adminPort);
    Error UpdateSettings(const std::string& newPassword, const ServerSettings& s);
    Error SetActiveISO(const std::string& version, const std::string& isoName);
    KioskProfile GetGlobalProfile() const;
    Error UpdateGlobalProfile(const KioskProfile& p);

    // Event log (in memory, newest first, at most 150 entries).
    void AddEvent(const std::string& level, const std::string& message);
    std::vector<EventLogEntry> GetEvents() const;
    // Optional: called with every event just after it was added (console
    // mode prints them). Runs on the adding thread outside the store's lock,
    // one call at a time; it must not add events itself.
    void SetEventListener(std::function<void(const EventLogEntry&)> listener);

    // Inventory.
    std::vector<ClientRecord> ListClients() const;
    Error UpsertClientAdmin(const ClientRecord& r);
    Error DeleteClient(const std::string& mac);
    std::vector<GroupRecord> ListGroupRecords() const;
    Result<GroupRecord> UpsertGroup(const std::string& previousID, const GroupRecord& g);
    Result<int64_t> DeleteGroup(const std::string& idOrName);
    std::vector<std::string> ListGroups() const;
    std::vector<ClientRecord> ClientsInGroup(const std::string& name) const;
    Result<int64_t> ResetGroupToGlobal(const std::string& name);

    // Resolution and per-workstation updates.
    // With `durable`, returns as soon as the contact is recorded in memory
    // and calls durable once it is saved (at once when nothing was recorded);
    // without, returns once it is saved.
    ResolvedConfig ResolveEffectiveConfigForNetwork(const std::string& mac, const std::string& clientIP,
                                                    const std::string& localIP, const std::string& version,
                                                    const std::string& hostnameHint, bool boot,
                                                    Durable durable = {});
    PXEBootParams ResolvePXEBootParamsForMAC(const std::string& mac) const;
    void TouchPXEBoot(const std::string& mac, const std::string& arch, const std::string& clientIP);
    // Several answered boots recorded with one save, as TouchPXEBoot would
    // record each in turn: a boot storm then encodes the document once per
    // batch instead of once per workstation.
    struct PXEBootContact {
        std::string mac, arch, clientIP;
    };
    void TouchPXEBoots(const std::vector<PXEBootContact>& boots);
    Error SaveClientLastLogin(const std::string& mac, const std::string& server, const std::string& domain,
                              const std::string& user, bool reset);
    Error SaveClientLocale(const std::string& mac, const std::string& language, const std::string& keyboard,
                           bool reset);
    // `durable` as for ResolveEffectiveConfigForNetwork.
    void SetClientActiveUser(const std::string& mac, const std::string& user, Durable durable = {});
    VNCTarget GetClientVNCTarget(const std::string& mac) const;
    void AppendVNCAudit(const std::string& line);

    // Backup.
    ConfigBackup ExportBackup() const;
    Result<int64_t> ImportBackup(const ConfigBackup& b);

    // A copy of the whole document (tests, benchmarks, the state view).
    persistedData Snapshot() const;

private:
    explicit Store(std::string dataDir);
    void load();
    using WriteLock = std::unique_lock<std::shared_mutex>;
    // Makes the document as it is now durable. The caller holds `lock` (the
    // write side of mu_) and has marked the workstation records it changed;
    // the lock is released before anything is encoded or written, so
    // readers and other changes go on meanwhile. Returns the error of the
    // write that holds the change.
    Error saveLocked(WriteLock& lock);
    // The same without waiting: durable(err) is called once the change is
    // durable, usually by the thread that wrote it. Empty durable: as
    // saveLocked, the error dropped.
    void saveLockedThen(WriteLock& lock, Durable durable);
    // What every save does first, under the write lock.
    void beforeSaveLocked();
    // The workstation record under this key changed (or was added or
    // removed): the next save encodes it again. Caller holds the write lock.
    void clientChangedLocked(const std::string& key) { docText_.markClientChanged(key); }
    void allClientsChangedLocked() { docText_.markAllClientsChanged(); }
    // The same for the one save made while loading, before sharing.
    Error saveUnshared();
    // The write of one batch: the document's text as it is now, replaced
    // durably. Takes the read lock for the snapshot only.
    Error writeDocument(std::function<void()>& afterwards);
    const GroupRecord* findGroupLocked(const std::string& groupText) const;
    KioskProfile resolveBaseProfileForClientLocked(const ClientRecord* c, const KioskProfile& base) const;

    mutable std::shared_mutex mu_;
    std::string dataDir_;
    std::string filePath_;
    persistedData data_;
    // The text of each workstation record as last saved. Used by changes
    // under the write lock of mu_ (marking records) and by the one active
    // writer of commit_ under the read lock (encoding): never by both at once.
    DocumentTextCache docText_;
    // The pieces of the text being written; the writer's alone, like the
    // cache's texts they point into.
    DocumentTextCache::Pieces savePieces_;
    std::deque<EventLogEntry> events_;
    // config.json existed but could not be read or decoded at load: keep a
    // copy of it before the first save replaces it.
    bool keepUnreadableCopy_ = false;
    // Saves in flight: one writer at a time; changes made while it writes
    // are collected into one next write (their callers all wait for it).
    GroupCommit commit_{[this](std::function<void()>& afterwards) { return writeDocument(afterwards); }};
    std::mutex listenerMu_;
    std::function<void(const EventLogEntry&)> eventListener_;
};

// SHA-256 of the fixed prefix and the password, 64 lower-case hex digits.
std::string HashPassword(const std::string& password);
// The pure merge of an overriding profile over a base profile.
KioskProfile mergeProfile(const KioskProfile& override_, const KioskProfile& base);

}  // namespace velmio
