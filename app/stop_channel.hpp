#pragma once
// The stop channel of the run function: a one-shot event, closed once (by
// the signal watcher in console mode, by the service's control handler as a
// service) and waited on by the run function.
#include "platform/error.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace velmio {

class StopChannel {
public:
    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return closed_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

// The run function of server mode: serves until the channel is closed.
using RunFunction = std::function<Error(StopChannel&)>;

}  // namespace velmio
