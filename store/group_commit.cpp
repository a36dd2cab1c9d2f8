#include "store/group_commit.hpp"

#include "platform/runtime.hpp"

#include <algorithm>
#include <vector>

namespace velmio {

struct GroupCommit::Batch {
    std::size_t members = 0;
    bool done = false;
    Error err;
    // Callers that do not wait: told when the write ended.
    std::vector<Done> callbacks;
    std::shared_ptr<void> keepAlive;
};

void BatchGathering::written(std::size_t members, std::size_t pendingAtEnd, Clock::time_point start,
                             Clock::time_point end) {
    target_ = members + pendingAtEnd;
    end_ = end;
    deadline_ = end + std::min<Clock::duration>((end - start) / 2, kMaxWait);
}

std::shared_ptr<GroupCommit::Batch> GroupCommit::join() {
    std::lock_guard g(mu_);
    if (!pending_) pending_ = std::make_shared<Batch>();
    ++pending_->members;
    gather_.arrived(BatchGathering::Clock::now());
    if (writerGathering_) arrived_.notify_one();
    return pending_;
}

void GroupCommit::gatherLocked(std::unique_lock<std::mutex>& g) {
    if (gather_.ready(pending_->members, BatchGathering::Clock::now())) return;
    // On a pool thread the pool runs other work meanwhile: the changes
    // waited for may need a pool thread to arrive at all.
    platform::BlockingWait parked;
    writerGathering_ = true;
    while (!gather_.ready(pending_->members, BatchGathering::Clock::now())) arrived_.wait_until(g, gather_.startBy());
    writerGathering_ = false;
}

void GroupCommit::writePendingLocked(std::unique_lock<std::mutex>& g) {
    gatherLocked(g);
    std::shared_ptr<Batch> batch = std::move(pending_);
    pending_.reset();
    g.unlock();
    std::function<void()> afterwards;
    const auto start = BatchGathering::Clock::now();
    Error err = write_(afterwards);
    const auto end = BatchGathering::Clock::now();
    g.lock();
    gather_.written(batch->members, pending_ ? pending_->members : 0, start, end);
    batch->err = err;
    batch->done = true;
    std::vector<Done> callbacks = std::move(batch->callbacks);
    batch->keepAlive.reset();
    done_.notify_all();
    g.unlock();
    for (const Done& done : callbacks) done(err);
    if (afterwards) platform::postBlocking(std::move(afterwards));
    g.lock();
}

void GroupCommit::handOffLocked() {
    if (pending_ && !pending_->callbacks.empty()) {
        // Nobody waits on a thread for these: a task of their own writes them.
        platform::postBlocking([this, keep = pending_->keepAlive] { writeWhilePending(keep); });
        return;
    }
    writerActive_ = false;
    done_.notify_all();
}

void GroupCommit::writeWhilePending(const std::shared_ptr<void>&) {
    std::unique_lock g(mu_);
    while (pending_) writePendingLocked(g);
    writerActive_ = false;
    done_.notify_all();
}

Error GroupCommit::wait(const std::shared_ptr<Batch>& mine) {
    std::unique_lock g(mu_);
    while (!mine->done) {
        if (writerActive_) {
            platform::BlockingWait parked;
            done_.wait(g);
            continue;
        }
        // Nobody is writing and ours is not done: it is the pending one.
        writerActive_ = true;
        writePendingLocked(g);
        handOffLocked();
    }
    return mine->err;
}

void GroupCommit::whenWritten(const std::shared_ptr<Batch>& mine, std::shared_ptr<void> keepAlive, Done done) {
    std::unique_lock g(mu_);
    if (mine->done) {
        // Written by another thread between the join and this call.
        const Error err = mine->err;
        g.unlock();
        done(err);
        return;
    }
    mine->callbacks.push_back(std::move(done));
    if (!mine->keepAlive) mine->keepAlive = std::move(keepAlive);
    if (writerActive_) return;
    writerActive_ = true;
    writePendingLocked(g);
    handOffLocked();
}

}  // namespace velmio
