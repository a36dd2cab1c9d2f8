/*
 * Keeps a failure count and a pause for each address and works out how long that address must
 * still wait. The public methods share one table under one mutex, and the caller passes in the
 * time.
 */
#include "console/login_throttle.hpp"

#include <algorithm>

namespace velmio {

SystemTime::duration LoginThrottle::refusedFor(const std::string& address, SystemTime now) {
    std::lock_guard lk(mu_);
    auto it = byAddress_.find(address);
    if (it == byAddress_.end() || now >= it->second.until) return SystemTime::duration::zero();
    return it->second.until - now;
}

void LoginThrottle::failed(const std::string& address, SystemTime now) {
    std::lock_guard lk(mu_);
    if (!byAddress_.count(address) && byAddress_.size() >= kMaxAddresses) makeRoom(now);
    Entry& e = byAddress_[address];
    // The fifth failure pauses for 1 s, the next ones for 2, 4, 8, 16 and 32 s, and from the
    // eleventh on for 60 s.
    if (++e.failures < kFreeFailures) return;
    e.until = now + e.pause;
    e.pause = std::min<SystemTime::duration>(e.pause * 2, kLongestPause);
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard lk(mu_);
    byAddress_.erase(address);
}

// Runs with mu_ already held by failed; locking it again here would deadlock.
void LoginThrottle::makeRoom(SystemTime now) {
    for (auto it = byAddress_.begin(); it != byAddress_.end();)
        it = now >= it->second.until ? byAddress_.erase(it) : std::next(it);
    // Every address refused at once: the one whose pause ends first goes.
    if (byAddress_.size() >= kMaxAddresses) {
        auto first = std::min_element(byAddress_.begin(), byAddress_.end(),
                                      [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
        byAddress_.erase(first);
    }
}

}  // namespace velmio
