#include "netboot/boot_recorder.hpp"

#include "store/store.hpp"

namespace velmio {

BootRecorder::BootRecorder(std::shared_ptr<Store> store) : store_(std::move(store)) {
    worker_ = std::thread([this] { run(); });
}

BootRecorder::~BootRecorder() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void BootRecorder::Push(BootRecord r) {
    {
        std::lock_guard lk(mu_);
        if (queue_.size() >= kMaxQueued) return;
        queue_.push_back(std::move(r));
    }
    wake_.notify_one();
}

void BootRecorder::Flush() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [this] { return queue_.empty() && !busy_; });
}

void BootRecorder::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, nothing left to write
        BootRecord r = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lk.unlock();
        try {
            if (store_) {
                store_->TouchPXEBoot(r.mac, r.archLabel, r.clientIP);
                store_->AddEvent("info", r.eventLine);
            }
        } catch (...) {
            // A failing store must not end the recording of later boots.
        }
        lk.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

}  // namespace velmio
