// Batched datagram sends and the brief wait for an answer, on loopback.
#include "platform/udp_batch.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

namespace velmio::platform {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Two loopback sockets on ports chosen by the system. ctx is declared first because both sockets
// are built on it and must be destroyed before it.
struct Pair {
    asio::io_context ctx;
    udp::socket rx{ctx, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    udp::socket tx{ctx, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    Pair() {
        rx.non_blocking(true);
        tx.non_blocking(true);
    }
    std::string take() {
        std::array<char, 2048> buf;
        udp::endpoint from;
        boost::system::error_code ec;
        const size_t n = rx.receive_from(asio::buffer(buf), from, 0, ec);
        return ec ? std::string("<none>") : std::string(buf.data(), n);
    }
};

TEST(UDPBatch, EachDatagramIsItsHeadThenItsBodyInOrder) {
    Pair p;
    const std::string heads[] = {"h1", "h2", "h3"}, bodies[] = {"first", "", "third"};
    DatagramParts parts[3];
    // Each part holds only pointers and lengths, so heads and bodies must stay alive until the
    // send returns.
    for (int i = 0; i < 3; ++i) parts[i] = {heads[i].data(), heads[i].size(), bodies[i].data(), bodies[i].size()};
    const BatchSent r = sendDatagrams(p.tx, p.rx.local_endpoint(), parts, 3);
    EXPECT_EQ(r.sent, 3u);
    EXPECT_FALSE(r.wouldBlock || r.failed);
    EXPECT_EQ(p.take(), "h1first");
    EXPECT_EQ(p.take(), "h2");
    EXPECT_EQ(p.take(), "h3third");
    // Exactly three datagrams arrived: the empty body neither dropped "h2" nor produced an extra
    // one.
    EXPECT_EQ(p.take(), "<none>");
}

TEST(UDPBatch, BriefWaitEndsAtItsLimitOrAtADatagramWhichItLeavesInPlace) {
    Pair p;
    auto t0 = Clock::now();
    // The 20'000 microseconds are 20 ms; the bounds below allow for an early timer and a slow
    // machine.
    EXPECT_FALSE(waitReadableFor(p.rx, std::chrono::microseconds(20'000)));
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(15));  // microseconds, not another unit
    EXPECT_LT(waited, std::chrono::seconds(2));

    p.tx.send_to(asio::buffer(std::string("ack")), p.rx.local_endpoint());
    t0 = Clock::now();
    EXPECT_TRUE(waitReadableFor(p.rx, std::chrono::seconds(5)));
    // Returning well before the 5 s limit shows the datagram ended the wait, and take() below
    // shows it was not consumed.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(p.take(), "ack");
    EXPECT_FALSE(waitReadableFor(p.rx, std::chrono::microseconds(0)));
}

}  // namespace
}  // namespace velmio::platform
