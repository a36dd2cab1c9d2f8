#include "netboot/boot_recorder.hpp"

#include "store/store.hpp"

namespace velmio {

BootRecorder::BootRecorder(std::shared_ptr<Store> store) : store_(std::move(store)) {
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { run(); });
}

BootRecorder::~BootRecorder() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
}

void BootRecorder::Push(BootRecord r) {
    {
        std::lock_guard lk(mu_);
        if (queue_.size() >= kMaxQueued) return;
        queue_.emplace_back(nextSeq_++, std::move(r));
    }
    wake_.notify_one();
}

void BootRecorder::Flush() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return queue_.empty() && busy_ == 0; });
}

// One worker at a time hands the event lines to the store, in boot order,
// without holding mu_: the store may be busy saving, and Push must never
// wait for it (it runs on the reply path). Lines that become ready while
// another worker emits are left for that worker, which looks again before
// it stops emitting.
void BootRecorder::emitEventsInOrder(std::unique_lock<std::mutex>& lk) {
    if (emitting_) return;
    emitting_ = true;
    for (;;) {
        std::vector<std::string> ready;
        for (auto it = doneEvents_.begin(); it != doneEvents_.end() && it->first == nextEventSeq_;
             it = doneEvents_.erase(it), ++nextEventSeq_) {
            ready.push_back(std::move(it->second));
        }
        if (ready.empty()) break;
        lk.unlock();
        for (const std::string& line : ready) {
            try {
                if (store_) store_->AddEvent("info", line);
            } catch (...) {
            }
        }
        lk.lock();
    }
    emitting_ = false;
}

void BootRecorder::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, nothing left to write
        // Everything queued so far (up to a cap) goes into one save.
        std::vector<std::pair<uint64_t, BootRecord>> batch;
        while (!queue_.empty() && batch.size() < kMaxBatch) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        ++busy_;
        lk.unlock();
        try {
            if (store_) {
                std::vector<Store::PXEBootContact> boots;
                boots.reserve(batch.size());
                for (const auto& [seq, r] : batch) boots.push_back({r.mac, r.archLabel, r.clientIP});
                store_->TouchPXEBoots(boots);
            }
        } catch (...) {
            // A failing store must not end the recording of later boots.
        }
        lk.lock();
        for (auto& [seq, r] : batch) doneEvents_.emplace(seq, std::move(r.eventLine));
        emitEventsInOrder(lk);
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
    idle_.notify_all();
}

}  // namespace velmio
