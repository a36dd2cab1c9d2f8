// The duplicate filter: one answer per request within the window, and
// entries that expire however many workstations pass through.
#include "netboot/dhcp_duplicates.hpp"

#include <gtest/gtest.h>

namespace velmio::testing {
namespace {

using namespace std::chrono_literals;
using Clock = DuplicateFilter::Clock;

TEST(DuplicateFilter, WithinTheWindowOnlyTheFirstIsAnswered) {
    DuplicateFilter f(180ms);
    Clock::time_point t0{};
    EXPECT_FALSE(f.isDuplicate("a-1-1-67", t0));
    EXPECT_TRUE(f.isDuplicate("a-1-1-67", t0 + 179ms));
    EXPECT_FALSE(f.isDuplicate("a-1-1-4011", t0 + 1ms));  // another port is another request
    EXPECT_FALSE(f.isDuplicate("a-1-1-67", t0 + 200ms));  // a retransmission after the window
    EXPECT_TRUE(f.isDuplicate("a-1-1-67", t0 + 300ms));   // ...which opens a new window
    EXPECT_FALSE(f.isDuplicate("a-1-1-67", t0 + 380ms));  // at its expiry exactly: answered
}

TEST(DuplicateFilter, EntriesExpireInTimeOrder) {
    DuplicateFilter f(180ms);
    Clock::time_point t0{};
    for (int i = 0; i < 5000; ++i) EXPECT_FALSE(f.isDuplicate("k" + std::to_string(i), t0 + i * 1us));
    EXPECT_EQ(f.size(), 5000u);
    // A key renewed late keeps its newer expiry when its first entry goes.
    EXPECT_FALSE(f.isDuplicate("k0", t0 + 186ms));
    EXPECT_EQ(f.size(), 1u);
    EXPECT_TRUE(f.isDuplicate("k0", t0 + 300ms));
    EXPECT_FALSE(f.isDuplicate("k1", t0 + 300ms));
    EXPECT_FALSE(f.isDuplicate("k2", t0 + 600ms));
    EXPECT_EQ(f.size(), 1u);
}

}  // namespace
}  // namespace velmio::testing
