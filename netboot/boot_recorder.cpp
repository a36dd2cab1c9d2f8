#include "netboot/boot_recorder.hpp"

#include "platform/runtime.hpp"
#include "store/store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <chrono>
#include <vector>

namespace velmio {

std::string bootEventLine(const BootRecord& r) {
    std::string mac = r.mac;
    for (char& c : mac)
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    return fmt::format("PXE {} rilevato da {} -> inviato {} da {} ({})", r.archLabel, mac, r.bootFile, r.adapterIP,
                       r.adapterName);
}

// Shared with the writer task, which may still sit in the pool's queue
// when the recorder goes away.
struct BootRecorder::State : std::enable_shared_from_this<BootRecorder::State> {
    explicit State(std::shared_ptr<Store> s) : store(std::move(s)), gather(platform::ioContext()) {}

    std::shared_ptr<Store> store;
    std::mutex mu;
    std::condition_variable idle;
    std::deque<BootRecord> queue;
    bool posted = false;   // a writer task is waiting, queued or running
    bool writing = false;  // someone is writing a batch right now
    // The writer starts a moment after the first boot of a batch, so that
    // boots arriving one by one still share a save.
    boost::asio::steady_timer gather;

    // Writes batches until the queue is empty. Called with mu held, as the
    // only writer (writing set by the caller).
    void drainLocked(std::unique_lock<std::mutex>& lk) {
        while (!queue.empty()) {
            std::deque<BootRecord> batch;
            batch.swap(queue);
            lk.unlock();
            write(batch);
            lk.lock();
        }
    }

    void write(const std::deque<BootRecord>& batch) {
        if (!store) return;
        try {
            std::vector<Store::PXEBootContact> boots;
            boots.reserve(batch.size());
            for (const auto& r : batch) boots.push_back({r.mac, r.archLabel, r.clientIP});
            store->TouchPXEBoots(boots);
        } catch (...) {
            // A failing store must not end the recording of later boots.
        }
        for (const auto& r : batch) {
            try {
                store->AddEvent("info", bootEventLine(r));
            } catch (...) {
            }
        }
    }

    void runWriter() {
        std::unique_lock lk(mu);
        posted = false;
        if (writing) return;  // Flush is writing; it drains what we would
        writing = true;
        drainLocked(lk);
        writing = false;
        idle.notify_all();
    }
};

BootRecorder::BootRecorder(std::shared_ptr<Store> store) : state_(std::make_shared<State>(std::move(store))) {}

BootRecorder::~BootRecorder() { Flush(); }

void BootRecorder::Push(BootRecord r) {
    std::lock_guard lk(state_->mu);
    if (state_->queue.size() >= kMaxQueued) return;
    state_->queue.push_back(std::move(r));
    if (state_->posted || state_->writing) return;  // the writer takes it in its next batch
    state_->posted = true;
    state_->gather.expires_after(kGatherDelay);
    state_->gather.async_wait([s = state_](const boost::system::error_code&) {
        platform::postBlocking([s] { s->runWriter(); });
    });
}

// Writes in the caller's thread what no writer has taken yet, so that it
// completes even when the blocking pool is busy or already shut down.
void BootRecorder::Flush() {
    std::unique_lock lk(state_->mu);
    state_->idle.wait(lk, [this] { return !state_->writing; });
    state_->writing = true;
    state_->drainLocked(lk);
    state_->writing = false;
    state_->idle.notify_all();
}

}  // namespace velmio
