#pragma once
// Records answered network boots in the store from a worker thread, so
// that the save of config.json that every recorded boot costs never
// delays a reply. Boots are written one at a time, in the order queued.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

private:
    void run();

    std::shared_ptr<Store> store_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<BootRecord> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace velmio
