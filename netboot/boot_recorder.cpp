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

void BootRecorder::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, nothing left to write
        auto [seq, r] = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lk.unlock();
        try {
            if (store_) store_->TouchPXEBoot(r.mac, r.archLabel, r.clientIP);
        } catch (...) {
            // A failing store must not end the recording of later boots.
        }
        lk.lock();
        doneEvents_.emplace(seq, std::move(r.eventLine));
        for (auto it = doneEvents_.begin(); it != doneEvents_.end() && it->first == nextEventSeq_;
             it = doneEvents_.erase(it), ++nextEventSeq_) {
            try {
                if (store_) store_->AddEvent("info", it->second);
            } catch (...) {
            }
        }
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
    idle_.notify_all();
}

}  // namespace velmio
