#pragma once
// The ProxyDHCP duplicate filter: a request key seen again within the
// window is a duplicate. Entries expire in the order they were made (a
// queue beside the map), so a check costs the same with ten or ten
// thousand workstations booting.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmio {

class DuplicateFilter {
public:
    using Clock = std::chrono::steady_clock;
    explicit DuplicateFilter(Clock::duration window) : window_(window) {}

    // True when key was recorded less than the window ago; otherwise
    // records it (now + window) and returns false.
    bool isDuplicate(const std::string& key, Clock::time_point now);
    size_t size() const;

private:
    const Clock::duration window_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Clock::time_point> expiry_;
    std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace velmio
