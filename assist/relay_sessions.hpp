#pragma once
// The open assistance sessions, so that the feature's Stop can end them
// all and wait for their records.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velmio {

// The open sessions of the feature.
class relaySessions {
public:
    // Registers a session that is about to start; nothing once closeAll
    // has begun (the caller then drops the session unstarted).
    std::optional<uint64_t> enter();
    // Gives the registered session its close function (from startRelay).
    void attach(uint64_t id, std::function<void()> close);
    // The session has ended and its records are written.
    void leave(uint64_t id);
    // Closes every open session and waits, at most limit, until each has
    // left; sessions are refused meanwhile.
    void closeAll(std::chrono::milliseconds limit);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::condition_variable left_;
    std::unordered_map<uint64_t, std::function<void()>> open_;
    uint64_t next_ = 0;
    bool closing_ = false;
};

}  // namespace velmio
