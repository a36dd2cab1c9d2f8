#pragma once
// Records answered network boots in the store off the reply path: Push
// only queues (bounded; the event line is written by the writer, not by
// the thread that replied), and one writer task on the runtime's blocking pool
// takes everything queued at once and records it with one save, then adds
// the event lines in the order of the replies. The writer starts
// kGatherDelay after the first boot of a batch; during a boot storm the
// batches grow with the save time as well, so the store saves a few times
// a second instead of once per boot.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace velmio {

class Store;

struct BootRecord {
    std::string mac;  // as the request gave it
    std::string archLabel;
    std::string clientIP;  // empty when the workstation has none yet
    std::string bootFile;
    std::string adapterIP;  // the adapter that answered
    std::string adapterName;
};

// "PXE <arch> rilevato da <MAC in capitals> -> inviato <file> da <ip> (<adapter>)"
std::string bootEventLine(const BootRecord& r);

class BootRecorder {
public:
    explicit BootRecorder(std::shared_ptr<Store> store);
    // Writes whatever is still queued.
    ~BootRecorder();
    BootRecorder(const BootRecorder&) = delete;
    BootRecorder& operator=(const BootRecorder&) = delete;

    // Never blocks on the store. A flood beyond the queue limit is dropped
    // rather than let memory grow without bound.
    void Push(BootRecord r);
    // Returns once everything queued before the call has been written.
    void Flush();

    static constexpr size_t kMaxQueued = 100000;
    static constexpr std::chrono::milliseconds kGatherDelay{50};

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmio
