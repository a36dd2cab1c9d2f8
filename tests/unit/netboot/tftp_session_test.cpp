// The TFTP transfer state machine with a fake clock: windows, partial and
// repeated ACKs, block-number wrap-around, retransmission timing and
// give-up, the OACK exchange, errors from either side.
#include "netboot/tftp_packet.hpp"
#include "netboot/tftp_session.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace velmio;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

using Out = TFTPSession::Output;
const TFTPSession::TimePoint T0{};

std::string ackOf(uint16_t n) { return std::string{0, 4, char(n >> 8), char(n & 0xff)}; }
std::string errorOf(uint16_t code) { return buildTFTPError(code, "stop"); }

// A session on a fake clock; `at` is seconds since T0.
struct Session {
    TFTPSession s;
    explicit Session(TFTPSessionParams p) : s(std::move(p)) {}
    Out start(double at = 0) { return s.start(time(at)); }
    Out ack(uint16_t n, double at = 0) { return s.onPacket(ackOf(n), time(at)); }
    Out packet(const std::string& p, double at = 0) { return s.onPacket(p, time(at)); }
    Out timer(double at) { return s.onTimer(time(at)); }
    static TFTPSession::TimePoint time(double at) {
        return T0 + std::chrono::duration_cast<TFTPSession::Clock::duration>(std::chrono::duration<double>(at));
    }
};

// (first block, count) of an output, for compact expectations.
std::pair<uint64_t, unsigned> window(const Out& o) { return {o.firstBlock, o.blocks}; }

TFTPSessionParams params(uint64_t size, int window, size_t block = 512, std::string oack = {}) {
    return TFTPSessionParams{block, window, size, std::move(oack)};
}

}  // namespace

TEST(TFTPSession, WindowsAndPartialAcks) {
    Session r(params(10 * 512 + 100, 4));
    EXPECT_EQ(window(r.start()), std::make_pair(uint64_t(1), 4u));
    EXPECT_EQ(window(r.ack(4)), std::make_pair(uint64_t(5), 4u));
    // An ACK inside the window moves it to just after that block.
    EXPECT_EQ(window(r.ack(6)), std::make_pair(uint64_t(7), 4u));
    // The last window holds only what is left; the last block is short.
    EXPECT_EQ(window(r.ack(8)), std::make_pair(uint64_t(9), 3u));
    EXPECT_EQ(r.s.blockLength(11), 100u);
    EXPECT_EQ(r.s.blockOffset(11), 10u * 512);
    Out done = r.ack(11);
    EXPECT_TRUE(done.ended);
    EXPECT_TRUE(done.packet.empty());  // no wait for a repeated final ACK
}

TEST(TFTPSession, BlockCountAndLengths) {
    struct Case {
        uint64_t size;
        size_t block;
        uint64_t total;
        size_t last;
    } cases[] = {{0, 512, 1, 0}, {1024, 512, 3, 0}, {1023, 512, 2, 511}, {1, 8, 1, 1}, {16, 8, 3, 0}};
    for (const auto& c : cases) {
        TFTPSession s(params(c.size, 1, c.block));
        EXPECT_EQ(s.totalBlocks(), c.total) << c.size;
        EXPECT_EQ(s.blockLength(c.total), c.last) << c.size;
        if (c.total > 1) {
            EXPECT_EQ(s.blockLength(1), c.block);
        }
    }
}

TEST(TFTPSession, BlockNumbersWrapAfter65535) {
    // 70,000 blocks of 8 bytes and a short last one, in windows of 16
    // acknowledged by their 16-bit numbers.
    Session r(params(8 * 70000 + 3, 16, 8));
    ASSERT_EQ(r.s.totalBlocks(), 70001u);
    Out o = r.start();
    uint64_t expected = 1;
    while (!o.ended) {
        ASSERT_EQ(o.firstBlock, expected);
        const uint64_t last = o.firstBlock + o.blocks - 1;
        expected = last + 1;
        o = r.ack(uint16_t(last));
    }
    EXPECT_EQ(expected, 70002u);

    // Around the wrap, partial ACKs name wrapped numbers: in the window
    // 65521..65536, 65535 is block 65535; in 65536..65551, 0 is 65536.
    Session w(params(8 * 70000, 16, 8));
    o = w.start();
    for (uint64_t first = 1; first < 65521; first += 16) o = w.ack(uint16_t(first + 15));
    ASSERT_EQ(window(o), std::make_pair(uint64_t(65521), 16u));
    EXPECT_EQ(window(w.ack(65535)), std::make_pair(uint64_t(65536), 16u));
    EXPECT_EQ(window(w.ack(0)), std::make_pair(uint64_t(65537), 16u));
    EXPECT_EQ(window(w.ack(3)), std::make_pair(uint64_t(65540), 16u));
}

TEST(TFTPSession, DataRetransmissionsThenGiveUp) {
    Session r(params(100000, 8));
    Out o = r.start(0);
    EXPECT_EQ(o.deadline, Session::time(3));
    // A timer that fires before the deadline changes nothing.
    o = r.timer(1.5);
    EXPECT_EQ(o.blocks, 0u);
    EXPECT_EQ(o.deadline, Session::time(3));
    // Six sendings of the same window, 3 s apart, then silence.
    for (int i = 1; i < 6; ++i) {
        o = r.timer(3.0 * i);
        ASSERT_FALSE(o.ended) << i;
        EXPECT_EQ(window(o), std::make_pair(uint64_t(1), 8u));
        EXPECT_EQ(o.deadline, Session::time(3.0 * (i + 1)));
    }
    o = r.timer(18);
    EXPECT_TRUE(o.ended);
    EXPECT_TRUE(o.packet.empty());
    EXPECT_TRUE(r.ack(8, 18.1).ended);  // nothing after the end

    // Progress resets the count: five timeouts, an ACK, five more.
    Session p(params(100000, 8));
    p.start(0);
    for (int i = 1; i <= 5; ++i) p.timer(3.0 * i);
    o = p.ack(8, 15.5);
    EXPECT_EQ(window(o), std::make_pair(uint64_t(9), 8u));
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(p.timer(15.5 + 3.0 * i).ended);
    EXPECT_TRUE(p.timer(15.5 + 18).ended);
}

TEST(TFTPSession, OACKExchange) {
    const std::string oack = buildOACK({{"blksize", "1468"}, {"windowsize", "8"}});
    // Acknowledged with block 0: the data starts.
    Session r(params(100000, 8, 1468, oack));
    Out o = r.start(0);
    EXPECT_EQ(o.packet, oack);
    EXPECT_EQ(o.blocks, 0u);
    EXPECT_EQ(o.deadline, Session::time(2));
    o = r.ack(0, 0.5);
    EXPECT_TRUE(o.packet.empty());
    EXPECT_EQ(window(o), std::make_pair(uint64_t(1), 8u));
    EXPECT_EQ(o.deadline, Session::time(3.5));

    // Unanswered: five sendings 2 s apart, then the request ends.
    Session silent(params(100000, 8, 1468, oack));
    silent.start(0);
    for (int i = 1; i < 5; ++i) {
        o = silent.timer(2.0 * i);
        EXPECT_EQ(o.packet, oack) << i;
        EXPECT_EQ(o.deadline, Session::time(2.0 * (i + 1)));
    }
    EXPECT_TRUE(silent.timer(10).ended);

    // A reply other than ACK 0 sends the OACK again at once.
    Session other(params(100000, 8, 1468, oack));
    other.start(0);
    o = other.ack(1, 0.3);
    EXPECT_EQ(o.packet, oack);
    EXPECT_EQ(o.deadline, Session::time(2.3));
}

TEST(TFTPSession, ErrorFromClientEndsAtOnce) {
    const std::string oack = buildOACK({{"tsize", "100000"}});
    Session probe(params(100000, 1, 512, oack));
    probe.start();
    Out o = probe.packet(errorOf(8));  // a size probe refusing the OACK
    EXPECT_TRUE(o.ended);
    EXPECT_TRUE(o.packet.empty());
    EXPECT_EQ(o.blocks, 0u);

    Session data(params(100000, 4));
    data.start();
    data.ack(4);
    EXPECT_TRUE(data.packet(errorOf(0)).ended);
}

TEST(TFTPSession, ReadFailureSendsDiskError) {
    Session r(params(100000, 4));
    r.start();
    Out o = r.s.onReadFailed();
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.packet, "\0\5\0\0Errore lettura disco\0"s);
}

TEST(TFTPSession, RepeatedAndStrayAcks) {
    // Lock-step: the ACK that opened the window, repeated, is not answered
    // (each answer would double every later block); the timer resends.
    Session lock(params(10000, 1));
    lock.start(0);
    Out o = lock.ack(1, 0.1);
    EXPECT_EQ(window(o), std::make_pair(uint64_t(2), 1u));
    for (double at : {0.2, 0.3, 1.0}) {
        o = lock.ack(1, at);
        EXPECT_EQ(o.blocks, 0u);
        EXPECT_EQ(o.deadline, Session::time(3.1));
    }
    EXPECT_EQ(window(lock.timer(3.1)), std::make_pair(uint64_t(2), 1u));

    // Windowed: a client that lost the window's first block repeats the
    // ACK before it; the window goes again once, then only on the timer.
    Session win(params(100000, 8));
    win.start(0);
    win.ack(8, 0.1);
    o = win.ack(8, 0.2);
    EXPECT_EQ(window(o), std::make_pair(uint64_t(9), 8u));
    EXPECT_EQ(o.deadline, Session::time(3.2));
    o = win.ack(8, 0.3);
    EXPECT_EQ(o.blocks, 0u);
    EXPECT_EQ(o.deadline, Session::time(3.2));

    // Any other ACK outside the window, or another packet, is a failed
    // attempt: the window goes again and counts toward the six sendings.
    Session stray(params(100000, 4));
    stray.start(0);
    for (int i = 1; i < 6; ++i) {
        o = i % 2 ? stray.ack(uint16_t(100 + i), 0.1 * i) : stray.packet("\0\3\0\1xx"s, 0.1 * i);
        ASSERT_EQ(window(o), std::make_pair(uint64_t(1), 4u)) << i;
    }
    EXPECT_TRUE(stray.ack(77, 1).ended);
}
