#pragma once
// Group commit of the document: every change joins the pending batch, one
// writer at a time makes a batch durable, and each caller waits for the
// write that holds its change. N concurrent changes then cost one write
// instead of N.
#include "platform/error.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace velmio {

// When the next batch starts. The callers answered by a write usually send
// their next change at once; a batch started the moment the write ended
// would hold only the changes that came meanwhile, the rest would wait a
// whole write for the batch after it, and the two halves would alternate
// from then on (half the changes per write, two writes of waiting each).
// So the next batch waits until as many changes are pending as were in
// flight when the write ended (its own batch plus those already pending),
// while they keep coming: it starts once kQuietGap passed without a new
// change (the callers still away are not coming soon), and never later
// than half that write after its end (at most kMaxWait). The wait costs a
// lone change nothing and a burst after a quiet time none.
class BatchGathering {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kMaxWait = std::chrono::milliseconds(25);
    static constexpr Clock::duration kQuietGap = std::chrono::milliseconds(4);

    // A write of `members` changes ran from start to end; `pendingAtEnd`
    // changes were already waiting for the next one when it ended.
    void written(std::size_t members, std::size_t pendingAtEnd, Clock::time_point start, Clock::time_point end);
    // A change joined the pending batch.
    void arrived(Clock::time_point now) { lastArrival_ = now; }
    // The next batch starts once `pending` reaches target(), or at startBy().
    std::size_t target() const { return target_; }
    Clock::time_point startBy() const { return std::min(deadline_, std::max(end_, lastArrival_) + kQuietGap); }
    bool ready(std::size_t pending, Clock::time_point now) const { return pending >= target_ || now >= startBy(); }

private:
    std::size_t target_ = 0;
    Clock::time_point end_{}, deadline_{}, lastArrival_{};
};

class GroupCommit {
public:
    struct Batch;
    // Writes the document as it is when called; returns the write's error.
    // It may leave in `afterwards` work that need not delay the batch's
    // callers: it runs on the blocking pool once they were released.
    using WriteFn = std::function<Error(std::function<void()>& afterwards)>;
    // Told the error of the write that held a change.
    using Done = std::function<void(Error)>;

    explicit GroupCommit(WriteFn write) : write_(std::move(write)) {}

    // Adds one change to the pending batch. Called while the caller still
    // holds the lock that orders changes, so the batch's write sees it.
    std::shared_ptr<Batch> join();
    // Returns once the batch's write ended, with its error; the calling
    // thread may be the one that runs it (one writer at a time).
    Error wait(const std::shared_ptr<Batch>& mine);
    // The same without waiting for a write another thread runs: done(err)
    // is called once the batch's write ended, by the thread that ran it.
    // With no writer at work the calling thread writes the batch itself
    // (done is called before this returns); the batches that gathered
    // meanwhile go on in a task on the blocking pool, which keeps
    // `keepAlive` (the owner of this object and of the write) until it ends.
    void whenWritten(const std::shared_ptr<Batch>& mine, std::shared_ptr<void> keepAlive, Done done);

private:
    // Gathers, writes and releases the pending batch; called and returns
    // with g held and this thread the writer.
    void writePendingLocked(std::unique_lock<std::mutex>& g);
    void gatherLocked(std::unique_lock<std::mutex>& g);
    // The writer is done with its own batch: it hands the writing over to
    // a pool task when callers that do not wait are pending, else to the
    // waiting callers.
    void handOffLocked();
    void writeWhilePending(const std::shared_ptr<void>& keepAlive);

    const WriteFn write_;
    std::mutex mu_;
    std::condition_variable done_;     // a write ended, or the writer stopped
    std::condition_variable arrived_;  // a change joined while the writer gathers
    std::shared_ptr<Batch> pending_;
    bool writerActive_ = false;
    bool writerGathering_ = false;
    BatchGathering gather_;
};

}  // namespace velmio
