#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmio::platform {
namespace {

namespace asio = boost::asio;

// Connections counted on the I/O threads: each thread gets one before any
// gets a second, and a thread whose connection ends is the next choice.
TEST(Runtime, NewConnectionsGoToTheIoThreadWithTheFewest) {
    std::set<asio::io_context*> seen;
    std::vector<std::unique_ptr<IoLoad>> loads;
    for (;;) {
        asio::io_context& ctx = leastLoadedIoContext();
        if (!seen.insert(&ctx).second) break;
        loads.push_back(std::make_unique<IoLoad>(ctx.get_executor()));
    }
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.size(), loads.size());


    // With one connection on a thread and none elsewhere, the others are
    // chosen first, each once.
    loads.clear();
    asio::io_context* busy = *seen.begin();
    loads.push_back(std::make_unique<IoLoad>(busy->get_executor()));
    std::set<asio::io_context*> next;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        asio::io_context& ctx = leastLoadedIoContext();
        EXPECT_NE(&ctx, busy);
        EXPECT_TRUE(next.insert(&ctx).second);
        loads.push_back(std::make_unique<IoLoad>(ctx.get_executor()));
    }
}

// Handlers posted to one io_context from several threads all run on one
// thread: the handlers of a socket never need to wake another thread.
TEST(Runtime, EachIoContextRunsOnOneThread) {
    asio::io_context& ctx = ioContext();
    std::mutex mu;
    std::set<std::thread::id> ran;
    std::vector<std::future<void>> done;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto p = std::make_shared<std::promise<void>>();
                {
                    std::lock_guard lk(mu);
                    done.push_back(p->get_future());
                }
                asio::post(ctx, [&, p] {
                    EXPECT_TRUE(onIoThread());
                    {
                        std::lock_guard lk(mu);
                        ran.insert(std::this_thread::get_id());
                    }
                    p->set_value();
                });
            }
        });
    for (auto& t : posters) t.join();
    for (auto& f : done) f.wait();
    EXPECT_EQ(ran.size(), 1u);
}

}  // namespace
}  // namespace velmio::platform
