#pragma once
// Records answered network boots in the store from a worker thread, so
// that the save of config.json that every recorded boot costs never
// delays a reply. A few workers take boots in the order queued, each worker
// all that is queued at once (up to kMaxBatch) with one save; when a boot
// storm queues many, the document is encoded once per batch and the
// overlapping saves share one flush each round.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmio {

class Store;

struct BootRecord {
    std::string mac;
    std::string archLabel;
    std::string clientIP;  // empty when the workstation has none yet
    std::string eventLine;
};

class BootRecorder {
public:
    explicit BootRecorder(std::shared_ptr<Store> store);
    // Writes whatever is still queued, then ends the worker.
    ~BootRecorder();
    BootRecorder(const BootRecorder&) = delete;
    BootRecorder& operator=(const BootRecorder&) = delete;

    // Never blocks on the store. A flood beyond the queue limit is dropped
    // rather than let memory grow without bound.
    void Push(BootRecord r);
    // Returns once everything queued before the call has been written.
    void Flush();

    static constexpr size_t kMaxQueued = 100000;
    static constexpr int kWorkers = 8;
    // Boots recorded by one save at most.
    static constexpr size_t kMaxBatch = 256;

private:
    void run();
    void emitEventsInOrder(std::unique_lock<std::mutex>& lk);

    std::shared_ptr<Store> store_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::pair<uint64_t, BootRecord>> queue_;
    // Event lines of recorded boots wait here until every earlier boot is
    // recorded too, so the event log keeps the order of the replies.
    std::map<uint64_t, std::string> doneEvents_;
    uint64_t nextSeq_ = 0;
    uint64_t nextEventSeq_ = 0;
    int busy_ = 0;
    bool stopping_ = false;
    bool emitting_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace velmio
