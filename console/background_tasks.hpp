#pragma once
// Detached background work that its owner waits for when it goes away: the
// controller's release checks and firewall updates call back into it, so
// none may outlive it.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velmio {

class BackgroundTasks {
public:
    BackgroundTasks() = default;
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;
    ~BackgroundTasks() { wait(); }

    // Runs fn on a thread of its own. When no thread can be created the
    // work is dropped: it is never run on the caller's thread, which may be
    // serving a request.
    void run(std::function<void()> fn) {
        auto st = st_;
        {
            std::lock_guard lk(st->mu);
            ++st->running;
        }
        try {
            std::thread([st, fn = std::move(fn)] {
                try {
                    fn();
                } catch (...) {
                }
                // The state is shared with the thread, so notifying here is
                // safe even while the owner is being destroyed.
                std::lock_guard lk(st->mu);
                if (--st->running == 0) st->cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            std::lock_guard lk(st->mu);
            if (--st->running == 0) st->cv.notify_all();
        }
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
