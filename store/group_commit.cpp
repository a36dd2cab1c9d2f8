#include "store/group_commit.hpp"

#include "platform/runtime.hpp"

#include <algorithm>

namespace velmio {

struct GroupCommit::Batch {
    std::size_t members = 0;
    bool done = false;
    Error err;
};

void BatchGathering::written(std::size_t members, std::size_t pendingAtEnd, Clock::time_point start,
                             Clock::time_point end) {
    target_ = members + pendingAtEnd;
    deadline_ = end + std::min<Clock::duration>((end - start) / 4, kMaxWait);
}

std::shared_ptr<GroupCommit::Batch> GroupCommit::join() {
    std::lock_guard g(mu_);
    if (!pending_) pending_ = std::make_shared<Batch>();
    ++pending_->members;
    if (writerGathering_) arrived_.notify_one();
    return pending_;
}

void GroupCommit::gatherLocked(std::unique_lock<std::mutex>& g) {
    if (gather_.ready(pending_->members, BatchGathering::Clock::now())) return;
    // On a pool thread the pool runs other work meanwhile: the changes
    // waited for may need a pool thread to arrive at all.
    platform::BlockingWait parked;
    writerGathering_ = true;
    arrived_.wait_until(g, gather_.deadline(), [&] { return gather_.ready(pending_->members, BatchGathering::Clock::now()); });
    writerGathering_ = false;
}

Error GroupCommit::wait(const std::shared_ptr<Batch>& mine, const WriteFn& write) {
    std::unique_lock g(mu_);
    while (!mine->done) {
        if (writerActive_) {
            platform::BlockingWait parked;
            done_.wait(g);
            continue;
        }
        // Nobody is writing and ours is not done: it is the pending one.
        writerActive_ = true;
        gatherLocked(g);
        std::shared_ptr<Batch> batch = std::move(pending_);
        pending_.reset();
        g.unlock();
        std::function<void()> afterwards;
        const auto start = BatchGathering::Clock::now();
        Error err = write(afterwards);
        const auto end = BatchGathering::Clock::now();
        g.lock();
        gather_.written(batch->members, pending_ ? pending_->members : 0, start, end);
        batch->err = err;
        batch->done = true;
        writerActive_ = false;
        done_.notify_all();
        if (afterwards) {
            g.unlock();
            afterwards();
            g.lock();
        }
    }
    return mine->err;
}

}  // namespace velmio
