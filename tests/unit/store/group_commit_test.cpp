// The group commit: when a batch starts, and that every caller returns only
// after a write that saw its change, with that write's error.
#include "store/group_commit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace velmio;
using namespace std::chrono_literals;
using Clock = BatchGathering::Clock;

// The times are made up from t0, so no case sleeps or depends on the machine. A batch is ready
// once pending reaches members plus pendingAtEnd, the callers the last write released plus those
// already queued: with 10 and 6, 15 pending still waits and 16 is ready. Failing that, a quiet gap
// since the last arrival, half the length of the last write, or kMaxWait ends the wait. For a 20ms
// write, 9ms after its end is too early and 10ms is enough.
TEST(BatchGathering, WaitsForTheChangesInFlightWhileTheyKeepComing) {
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        size_t members, pendingAtEnd;
        Clock::duration write;
        size_t pending;
        Clock::duration sinceEnd;
        // The value none is one hour, longer than the time since the end in the case that uses it,
        // so that case never calls arrived().
        Clock::duration lastArrivalAgo;  // before now; none when above sinceEnd
        bool ready;
    };
    constexpr auto none = 1h;
    const Case cases[] = {
        {"all callers back", 16, 0, 20ms, 16, 1ms, 0ms, true},
        {"one still away, others just came", 16, 0, 20ms, 15, 1ms, 0ms, false},
        {"those already pending count", 10, 6, 20ms, 15, 1ms, 0ms, false},
        {"both halves together", 10, 6, 20ms, 16, 1ms, 0ms, true},
        {"no change for the quiet gap", 16, 0, 20ms, 15, 6ms, 4ms, true},
        {"nobody came since the end", 16, 0, 20ms, 0, 4ms, none, true},
        {"still coming at half the write", 16, 0, 20ms, 15, 10ms, 0ms, true},
        {"still coming just before it", 16, 0, 20ms, 15, 9ms, 0ms, false},
        {"long write: the wait is capped", 16, 0, 400ms, 15, BatchGathering::kMaxWait, 0ms, true},
        {"a single caller never waits", 1, 0, 20ms, 1, 0ms, 0ms, true},
    };
    for (const Case& c : cases) {
        BatchGathering g;
        // For the quiet gap case the write ends at 20ms, now is 26ms and the last arrival is set
        // at 22ms.
        const Clock::time_point end = t0 + c.write, now = end + c.sinceEnd;
        g.written(c.members, c.pendingAtEnd, t0, end);
        if (c.lastArrivalAgo <= c.sinceEnd) g.arrived(now - c.lastArrivalAgo);
        EXPECT_EQ(g.ready(c.pending, now), c.ready) << c.name;
    }
    EXPECT_TRUE(BatchGathering().ready(1, Clock::now())) << "before any write";
}

// Changes are numbered under a lock, as the store orders them under its
// write lock; a write records the newest number it saw.
struct Document {
    std::mutex mu;
    int version = 0;
    std::atomic<int> written{0};
    std::atomic<int> writes{0};

    Error write() {
        int seen;
        {
            std::lock_guard g(mu);
            // The number is read under the lock, but the lock is released before the slow part, so
            // other threads can change the document and join the next batch while this write runs.
            seen = version;
        }
        std::this_thread::sleep_for(2ms);
        // It stores the number read at the start, not the current one. A caller whose change came
        // during the sleep would therefore find written below its own number if it were released
        // by this write.
        written = seen;
        ++writes;
        return {};
    }
};

// Half the callers wait on their thread, half are told by a callback; each
// must learn of its write only once a write saw its change.
TEST(GroupCommit, EveryCallerIsReleasedAfterAWriteThatHoldsItsChange) {
    Document doc;
    GroupCommit commit([&doc](std::function<void()>&) { return doc.write(); });
    std::atomic<int> early{0}, told{0};
    std::vector<std::thread> threads;
    constexpr int kThreads = 8, kChanges = 30;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, waits = t % 2 == 0] {
            for (int i = 0; i < kChanges; ++i) {
                std::unique_lock g(doc.mu);
                // The change is numbered before join(), and both happen under one lock. Whichever
                // write takes this batch must get the same lock to read the version, so it reads
                // at least this number.
                const int mine = ++doc.version;
                auto batch = commit.join();
                g.unlock();
                if (waits) {
                    EXPECT_FALSE(commit.wait(batch));
                    if (doc.written < mine) ++early;
                    continue;
                }
                // The promise lives on this round's stack and the callback refers to it, so the
                // thread must wait for the callback before the round ends.
                std::promise<void> released;
                commit.whenWritten(batch, nullptr, [&, mine](Error err) {
                    EXPECT_FALSE(err);
                    if (doc.written < mine) ++early;
                    ++told;
                    released.set_value();
                });
                released.get_future().wait();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(early, 0);
    // Four of the eight threads use callbacks, 30 times each, so 120 calls are due. A callback
    // that ran twice would already fail in set_value().
    EXPECT_EQ(told, kThreads / 2 * kChanges);
    // The last of the 240 changes must be on record, which also shows that no older write finished
    // after a newer one.
    EXPECT_EQ(doc.written, kThreads * kChanges);
    EXPECT_LT(doc.writes, kThreads * kChanges) << "concurrent changes share writes";
}

TEST(GroupCommit, EachBatchGetsTheErrorOfItsOwnWrite) {
    // The third outcome must stay unused: two batches make two writes, and a third write would
    // show in the count at the end.
    std::vector<std::string> outcomes{"disco pieno", "", "mai usato"};
    size_t writes = 0;
    GroupCommit commit([&](std::function<void()>&) {
        const std::string& e = outcomes.at(writes++);
        return e.empty() ? Error() : Error::make(e);
    });
    auto first = commit.join();
    // Both joins come before any wait, so they share a batch. The first wait() performs the write
    // and the second gets the kept error without writing again.
    auto second = commit.join();
    EXPECT_EQ(commit.wait(first).text(), "disco pieno");
    EXPECT_EQ(commit.wait(second).text(), "disco pieno") << "one batch, one write";
    auto later = commit.join();
    // The starting text is not empty, so an empty text afterwards proves that the callback ran and
    // did not merely leave the variable alone.
    std::string told = "non chiamata";
    commit.whenWritten(later, nullptr, [&](Error err) { told = err.text(); });
    EXPECT_EQ(told, "") << "with no writer at work the caller writes at once";
    EXPECT_EQ(writes, 2u);
}

// A callback caller whose change joins while another thread writes is not
// written by that thread's caller: the writer returns once its own batch is
// out, and a pool task, which holds the owner alive, writes the rest.
TEST(GroupCommit, BatchesWithoutAWaitingCallerAreWrittenByAPoolTask) {
    std::promise<void> secondJoined;
    std::shared_future<void> joined = secondJoined.get_future().share();
    std::atomic<int> writes{0};
    GroupCommit commit([&](std::function<void()>&) {
        // The first write is held here until the second caller has joined and left its callback,
        // which makes the overlap certain instead of a matter of timing.
        if (writes++ == 0) joined.wait();
        return Error();
    });
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> ownerSeen = owner;
    std::promise<Error> toldSecond;
    std::shared_ptr<GroupCommit::Batch> second;
    std::thread firstCaller([&] {
        auto first = commit.join();
        commit.whenWritten(first, owner, [](Error) {});
    });
    while (writes == 0) std::this_thread::sleep_for(1ms);
    // The loop above has seen the first write begin, so its batch is closed and this join opens a
    // new one. It also means the first thread has finished reading owner, which is moved on the
    // next line.
    second = commit.join();
    // The owner is handed over with std::move, because a strong reference kept by the test would
    // stop ownerSeen from ever expiring.
    commit.whenWritten(second, std::move(owner), [&](Error err) { toldSecond.set_value(err); });
    secondJoined.set_value();
    firstCaller.join();
    auto told = toldSecond.get_future();
    ASSERT_EQ(told.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(told.get());
    EXPECT_EQ(writes, 2);
    // The callback runs before the task ends, so the owner can outlive the told result for a
    // moment. The loop allows about half a second for it.
    for (int i = 0; i < 500 && !ownerSeen.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ownerSeen.expired()) << "the task lets its owner go when it ends";
}

// Checks that the job a write leaves in afterwards does not hold back the callers of that batch.
// The job itself waits for the other caller to return, so running it before the release would run
// into the five second limit and report false.
TEST(GroupCommit, WorkLeftForLaterRunsAfterTheBatchWasReleased) {
    std::promise<void> otherReturned;
    std::shared_future<void> returned = otherReturned.get_future().share();
    std::promise<bool> releasedFirst;
    std::thread otherCaller;
    std::shared_ptr<GroupCommit::Batch> other;
    GroupCommit* self = nullptr;
    bool firstWrite = true;
    GroupCommit commit([&](std::function<void()>& afterwards) {
        // Only the first call passes this line. If the second caller were given a write of its
        // own, it would get this error and its EXPECT_FALSE would fail.
        if (!std::exchange(firstWrite, false)) return Error::make("non sua");
        // The second caller arrives while the write runs, and waits for it.
        otherCaller = std::thread([&] {
            EXPECT_FALSE(self->wait(other));
            otherReturned.set_value();
        });
        afterwards = [&] { releasedFirst.set_value(returned.wait_for(5s) == std::future_status::ready); };
        return Error();
    });
    self = &commit;
    auto writerOwn = commit.join();
    // Both batches are joined before anyone waits, so the write started by the first wait covers
    // them both.
    other = commit.join();
    EXPECT_FALSE(commit.wait(writerOwn));
    otherCaller.join();
    auto released = releasedFirst.get_future();
    ASSERT_EQ(released.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(released.get());
}

}  // namespace
