// The group commit: when a batch starts, and that every caller returns only
// after a write that saw its change, with that write's error.
#include "store/group_commit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace velmio;
using namespace std::chrono_literals;
using Clock = BatchGathering::Clock;

TEST(BatchGathering, WaitsForTheChangesInFlightForAQuarterOfTheWriteAtMost) {
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        size_t members, pendingAtEnd;
        Clock::duration write;
        size_t pending;
        Clock::duration sinceEnd;
        bool ready;
    };
    const Case cases[] = {
        {"all callers back", 16, 0, 20ms, 16, 1ms, true},
        {"one still away", 16, 0, 20ms, 15, 1ms, false},
        {"those already pending count", 10, 6, 20ms, 15, 1ms, false},
        {"both halves together", 10, 6, 20ms, 16, 1ms, true},
        {"quarter of the write passed", 16, 0, 20ms, 1, 5ms, true},
        {"just before it", 16, 0, 20ms, 1, 4ms, false},
        {"long write: the wait is capped", 16, 0, 400ms, 1, BatchGathering::kMaxWait, true},
        {"a single caller never waits", 1, 0, 20ms, 1, 0ms, true},
    };
    for (const Case& c : cases) {
        BatchGathering g;
        const Clock::time_point end = t0 + c.write;
        g.written(c.members, c.pendingAtEnd, t0, end);
        EXPECT_EQ(g.ready(c.pending, end + c.sinceEnd), c.ready) << c.name;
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
};

TEST(GroupCommit, EveryCallerReturnsAfterAWriteThatHoldsItsChange) {
    GroupCommit commit;
    Document doc;
    auto write = [&doc](std::function<void()>&) -> Error {
        int seen;
        {
            std::lock_guard g(doc.mu);
            seen = doc.version;
        }
        std::this_thread::sleep_for(2ms);
        doc.written = seen;
        ++doc.writes;
        return {};
    };
    std::atomic<int> early{0};
    std::vector<std::thread> threads;
    constexpr int kThreads = 8, kChanges = 30;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kChanges; ++i) {
                std::unique_lock g(doc.mu);
                const int mine = ++doc.version;
                auto batch = commit.join();
                g.unlock();
                EXPECT_FALSE(commit.wait(batch, write));
                if (doc.written < mine) ++early;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(early, 0);
    EXPECT_EQ(doc.written, kThreads * kChanges);
    EXPECT_LT(doc.writes, kThreads * kChanges) << "concurrent changes share writes";
}

TEST(GroupCommit, EachBatchGetsTheErrorOfItsOwnWrite) {
    GroupCommit commit;
    auto first = commit.join();
    auto second = commit.join();
    using After = std::function<void()>;
    EXPECT_EQ(commit.wait(first, [](After&) { return Error::make("disco pieno"); }).text(), "disco pieno");
    EXPECT_EQ(commit.wait(second, [](After&) { return Error::make("mai chiamata"); }).text(), "disco pieno")
        << "one batch, one write";
    auto later = commit.join();
    EXPECT_FALSE(commit.wait(later, [](After&) { return Error(); }));
}

TEST(GroupCommit, WorkLeftForLaterRunsAfterTheBatchWasReleased) {
    GroupCommit commit;
    auto writerOwn = commit.join();
    auto other = commit.join();
    std::promise<void> otherReturned;
    std::future<void> returned = otherReturned.get_future();
    std::thread otherCaller;
    bool releasedFirst = false;
    EXPECT_FALSE(commit.wait(writerOwn, [&](std::function<void()>& afterwards) {
        // The second caller arrives while the write runs, and waits for it.
        otherCaller = std::thread([&] {
            EXPECT_FALSE(commit.wait(other, [](std::function<void()>&) { return Error::make("non sua"); }));
            otherReturned.set_value();
        });
        afterwards = [&] { releasedFirst = returned.wait_for(5s) == std::future_status::ready; };
        return Error();
    }));
    otherCaller.join();
    EXPECT_TRUE(releasedFirst);
}

}  // namespace
