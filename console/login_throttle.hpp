#pragma once
// Slows down password guessing: after five failed logins in a row from one
// address, that address is refused for a period that starts at one second
// and doubles with every further failure up to a minute. A success forgets
// the address; other addresses are never affected. The table is bounded:
// when full, addresses that are not refused right now make room first.
#include "platform/timefmt.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace velmio {

class LoginThrottle {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr std::chrono::seconds kFirstPause{1};
    static constexpr std::chrono::seconds kLongestPause{60};
    static constexpr std::size_t kMaxAddresses = 10000;

    // How long the address is still refused at now; zero when it may try.
    SystemTime::duration refusedFor(const std::string& address, SystemTime now);
    void failed(const std::string& address, SystemTime now);
    void succeeded(const std::string& address);

private:
    struct Entry {
        int failures = 0;
        SystemTime until{};
        SystemTime::duration pause = kFirstPause;
    };
    void makeRoom(SystemTime now);

    std::mutex mu_;
    std::map<std::string, Entry> byAddress_;
};

}  // namespace velmio
