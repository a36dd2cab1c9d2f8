#include "netboot/dhcp_duplicates.hpp"

namespace velmio {

bool DuplicateFilter::isDuplicate(const std::string& key, Clock::time_point now) {
    std::lock_guard lk(mu_);
    while (!order_.empty() && order_.front().first < now) {
        // A key recorded again later has a newer expiry: only the entry
        // that made the map's value removes it.
        auto it = expiry_.find(order_.front().second);
        if (it != expiry_.end() && it->second == order_.front().first) expiry_.erase(it);
        order_.pop_front();
    }
    auto it = expiry_.find(key);
    if (it != expiry_.end() && now < it->second) return true;
    Clock::time_point until = now + window_;
    expiry_[key] = until;
    order_.emplace_back(until, key);
    return false;
}

size_t DuplicateFilter::size() const {
    std::lock_guard lk(mu_);
    return expiry_.size();
}

}  // namespace velmio
