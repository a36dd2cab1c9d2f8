// A plain, unpaced blast of 1468-byte UDP datagrams on a path, sent in
// batches of 16 the way the server sends a window and received one at a
// time by a bare receive loop: no ACKs, nothing written, the datagrams the
// receiver misses not counted. It shows what the path itself carries; a
// TFTP client does more per datagram and waits for every window, so the
// floor for TFTP is bench_tftp_paced_blast. bench_tftp_blast [MIB] prints
// the MiB/s that arrived.
#include "platform/udp_batch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 64;
    constexpr size_t kPayload = 1468, kBatch = 16;
    const size_t total = mib << 20;
    asio::io_context ctx;
    udp::socket rx(ctx, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    udp::socket tx(ctx, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const udp::endpoint to = rx.local_endpoint();
    std::atomic<bool> done{false};

    std::atomic<size_t> got{0};
    Clock::time_point first{}, last{};
    std::thread receiver([&] {
        std::array<char, 2048> buf;
        udp::endpoint from;
        for (;;) {
            boost::system::error_code ec;
            const size_t n = rx.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec || (n >= 2 && buf[1] == 5)) break;  // the sender's end mark
            last = Clock::now();
            if (!got) first = last;
            got.fetch_add(n - 4);
        }
        done = true;
    });

    std::vector<char> data(kPayload * kBatch, 'x');
    std::array<unsigned char, 4> head{0, 3, 0, 0};
    std::array<velmio::platform::DatagramParts, kBatch> parts;
    for (size_t i = 0; i < kBatch; ++i) parts[i] = {head.data(), 4, data.data() + i * kPayload, kPayload};
    tx.non_blocking(true);
    // Twice the bytes at most: what the receiver misses is not counted.
    for (size_t sent = 0; sent < 2 * total && !done && got < total;) {
        auto r = velmio::platform::sendDatagrams(tx, to, parts.data(), kBatch);
        sent += r.sent * kPayload;
        if (r.wouldBlock || r.failed) std::this_thread::yield();
    }
    const std::array<unsigned char, 4> end{0, 5, 0, 0};
    while (!done) {
        boost::system::error_code ec;
        tx.send_to(asio::buffer(end), to, 0, ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    receiver.join();
    const double secs = std::chrono::duration<double>(last - first).count();
    std::printf("%.1f\n", secs > 0 ? double(got.load()) / secs / (1 << 20) : 0.0);
    return 0;
}
