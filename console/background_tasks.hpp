#pragma once
// Background work on the runtime's blocking pool that its owner waits for
// when it goes away: the console's release checks and the controller's
// firewall updates call back into their owner, so none may outlive it.
#include "platform/runtime.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace velmio {

class BackgroundTasks {
public:
    BackgroundTasks() = default;
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;
    ~BackgroundTasks() { wait(); }

    // Queues fn on the blocking pool; never runs it on the caller's thread,
    // which may be serving a request.
    void run(std::function<void()> fn) {
        auto st = st_;
        {
            std::lock_guard lk(st->mu);
            ++st->running;
        }
        platform::postBlocking([st, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
            // The state is shared with the task, so notifying here is safe
            // even while the owner is being destroyed.
            std::lock_guard lk(st->mu);
            if (--st->running == 0) st->cv.notify_all();
        });
    }

    // Waits until no task runs.
    void wait() {
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return st_->running == 0; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        int running = 0;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace velmio
