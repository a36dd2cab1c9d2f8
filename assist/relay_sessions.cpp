// The registry of open assistance sessions.
#include "assist/relay_sessions.hpp"

#include "platform/runtime.hpp"

#include <vector>

namespace velmio {

std::optional<uint64_t> relaySessions::enter() {
    std::lock_guard lk(mu_);
    if (closing_) return std::nullopt;
    uint64_t id = ++next_;
    open_.emplace(id, nullptr);
    return id;
}

void relaySessions::attach(uint64_t id, std::function<void()> close) {
    std::unique_lock lk(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    if (!closing_) {
        it->second = std::move(close);
        return;
    }
    lk.unlock();
    close();  // closeAll came between enter and attach
}

void relaySessions::leave(uint64_t id) {
    std::lock_guard lk(mu_);
    open_.erase(id);
    left_.notify_all();
}

void relaySessions::closeAll(std::chrono::milliseconds limit) {
    std::vector<std::function<void()>> closers;
    std::unique_lock lk(mu_);
    closing_ = true;
    for (auto& [id, close] : open_)
        if (close) closers.push_back(close);
    lk.unlock();
    for (auto& c : closers) c();
    platform::BlockingWait waiting;  // the records are written on the pool
    lk.lock();
    left_.wait_for(lk, limit, [this] { return open_.empty(); });
    closing_ = false;  // a later start of the feature serves again
}

std::size_t relaySessions::size() const {
    std::lock_guard lk(mu_);
    return open_.size();
}

}  // namespace velmio
