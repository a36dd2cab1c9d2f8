// The io threads and the bounded blocking pool.
#include "platform/runtime.hpp"

#include "platform/memory.hpp"
#include "platform/socket_io.hpp"
#include "platform/thread_role.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace velmio::platform {

namespace {

namespace asio = boost::asio;

thread_local bool tlsOnIoThread = false;
thread_local bool tlsOnPoolThread = false;

unsigned hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

class BlockingPool {
public:
    explicit BlockingPool(std::size_t n) : size_(n) {}

    void post(std::function<void()> fn) {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        queue_.push_back(std::move(fn));
        startOrWakeLocked();
    }

    // A task waits for another thread's work: while it waits it does not
    // count against the bound, so that another task may run.
    void beginWait() {
        std::lock_guard lk(mu_);
        ++waiting_;
        if (!queue_.empty()) startOrWakeLocked();
    }
    void endWait() {
        std::lock_guard lk(mu_);
        --waiting_;
    }

    std::size_t size() const { return size_; }

    std::size_t load() {
        std::lock_guard lk(mu_);
        return queue_.size() + running_;
    }

    void stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            threads.swap(threads_);
        }
        cv_.notify_all();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

private:
    // Threads are started as load needs them: up to the bound of tasks
    // running, plus one for each task that waits, never more than kMaxThreads.
    void startOrWakeLocked() {
        const std::size_t limit = std::min(size_ + waiting_, kMaxThreads);
        if (queue_.size() > idle_ && threads_.size() < limit) {
            try {
                threads_.emplace_back([this] { work(); });
                return;
            } catch (const std::system_error&) {
                // No thread to be had now: a running one takes the task.
            }
        }
        cv_.notify_one();
    }

    bool mayRunLocked() const { return running_ - waiting_ < size_; }

    void work() {
        tlsOnPoolThread = true;
        markBackgroundThread();
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lk, [this] { return stopped_ || (!queue_.empty() && mayRunLocked()); });
            --idle_;
            if (queue_.empty()) return;  // stopped and drained
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
            lk.unlock();
            try {
                fn();
            } catch (...) {
                // A task's failure must not take a pool thread down.
            }
            fn = nullptr;
            lk.lock();
            --running_;
            if (!queue_.empty()) cv_.notify_one();
        }
    }

    static constexpr std::size_t kMaxThreads = 128;
    const std::size_t size_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0, running_ = 0, waiting_ = 0;
    bool stopped_ = false;
};

// One I/O thread with an io_context of its own. A socket's handlers all
// run on the thread of its context, so an arriving packet is handled by
// the thread that waited for it: one shared io_context run by several
// threads wakes a second thread for nearly every event, which costs tens
// of microseconds per reply and much more when the machine is busy.
struct IoLane {
    asio::io_context ioc{1};  // run by one thread: no wake-up of another
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ioc.get_executor()};
    std::thread thread;
    std::atomic<int> load{0};  // connections and transfers counted here

    void start() {
        // The reactor (and its descriptors) is made now rather than by the
        // thread's first socket or timer, so that the process's descriptors
        // stay at one level however connections are spread.
        { asio::steady_timer warmUp(ioc); }
        thread = std::thread([this] {
            tlsOnIoThread = true;
            for (;;) {
                try {
                    ioc.run();
                    return;
                } catch (...) {
                    // A stray exception from a completion handler must
                    // not take an I/O thread down.
                }
            }
        });
    }
};

struct Runtime {
    std::vector<std::unique_ptr<IoLane>> lanes;
    std::atomic<std::size_t> nextLane{0};
    std::atomic<bool> stopped{false};
    // Handlers block on the disk and on long transfers (uploads, USB images,
    // assistance sessions): even a 2-core machine needs a few dozen.
    BlockingPool pool{std::clamp<std::size_t>(hardwareThreads() * 4, 32, 64)};
    std::once_flag stopOnce;

    Runtime() {
        // Few heap arenas: freed memory of a burst stays in fewer places
        // and is given back by returnFreedMemory().
        platform::limitHeapArenas(2);
        // A client that goes away is an error on its socket, not a signal
        // that ends the process (sendfile cannot suppress it per call).
        platform::ignoreBrokenPipeSignal();
        // One I/O thread per core (up to 16): a connection stays on its
        // thread, so fewer threads than cores leave some cores idle while
        // others carry several busy connections.
        const unsigned n = std::clamp(hardwareThreads(), 2u, 16u);
        for (unsigned i = 0; i < n; ++i) lanes.push_back(std::make_unique<IoLane>());
        for (auto& lane : lanes) lane->start();
    }

    asio::io_context& next() { return lanes[nextLane.fetch_add(1, std::memory_order_relaxed) % lanes.size()]->ioc; }

    asio::io_context& leastLoaded() {
        const std::size_t n = lanes.size();
        const std::size_t first = nextLane.fetch_add(1, std::memory_order_relaxed);
        std::size_t best = first % n;
        for (std::size_t i = 1; i < n; ++i) {
            const std::size_t k = (first + i) % n;
            if (lanes[k]->load.load(std::memory_order_relaxed) < lanes[best]->load.load(std::memory_order_relaxed))
                best = k;
        }
        return lanes[best]->ioc;
    }

    int laneOf(const asio::any_io_executor& ex) {
        const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
        for (std::size_t i = 0; i < lanes.size(); ++i)
            if (ctx == &lanes[i]->ioc) return int(i);
        return -1;
    }

    void stop() {
        std::call_once(stopOnce, [this] {
            pool.stop();
            stopped = true;
            for (auto& lane : lanes) {
                lane->guard.reset();
                lane->ioc.stop();
            }
            for (auto& lane : lanes)
                if (lane->thread.joinable() && lane->thread.get_id() != std::this_thread::get_id()) lane->thread.join();
        });
    }
};

// Never destroyed: shutdownRuntime() joins its threads, and code running
// during static destruction may still reach it.
Runtime& runtime() {
    static Runtime* rt = new Runtime();
    return *rt;
}

}  // namespace

asio::io_context& ioContext() { return runtime().next(); }
asio::io_context& leastLoadedIoContext() { return runtime().leastLoaded(); }

IoLoad::IoLoad(const asio::any_io_executor& ex) : lane_(runtime().laneOf(ex)) {
    if (lane_ >= 0) runtime().lanes[lane_]->load.fetch_add(1, std::memory_order_relaxed);
}

IoLoad::~IoLoad() {
    if (lane_ >= 0) runtime().lanes[lane_]->load.fetch_sub(1, std::memory_order_relaxed);
}

bool runtimeStopped() { return runtime().stopped; }
bool onIoThread() { return tlsOnIoThread; }
void postBlocking(std::function<void()> fn) { runtime().pool.post(std::move(fn)); }
std::size_t blockingPoolSize() { return runtime().pool.size(); }
std::size_t blockingPoolLoad() { return runtime().pool.load(); }
void shutdownRuntime() { runtime().stop(); }

BlockingWait::BlockingWait() : counted_(tlsOnPoolThread) {
    if (counted_) runtime().pool.beginWait();
}

BlockingWait::~BlockingWait() {
    if (counted_) runtime().pool.endWait();
}

}  // namespace velmio::platform
