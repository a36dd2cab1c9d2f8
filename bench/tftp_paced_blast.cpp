// The floor for windowed TFTP on a path, paced by the client: answers one
// read request with a blast of 1468-byte DATA datagrams from memory, 16 per
// ACK (one batched send per window), with nothing in between: no file, no
// timer, no session, no retransmission. A TFTP client fetching from it gets
// what the path and the client allow once a server costs nothing.
//
//   bench_tftp_paced_blast PORT [MIB]    (serves one request, then exits)
#include "platform/udp_batch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {
constexpr size_t kBlock = 1468;
constexpr unsigned kWindow = 16;
constexpr auto kGiveUp = std::chrono::seconds(5);

// Blocks from `first` on, at most a window and never past `total`; the
// last block carries `lastLen` bytes.
void sendWindow(udp::socket& sock, const udp::endpoint& to, uint64_t first, uint64_t total, size_t lastLen,
                const std::vector<char>& data) {
    std::array<std::array<unsigned char, 4>, kWindow> heads;
    std::array<velmio::platform::DatagramParts, kWindow> parts;
    const unsigned count = unsigned(std::min<uint64_t>(kWindow, total - first + 1));
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t k = first + i;
        heads[i] = {0, 3, uint8_t(k >> 8), uint8_t(k)};
        parts[i] = {heads[i].data(), 4, data.data() + i * kBlock, k == total ? lastLen : kBlock};
    }
    for (size_t sent = 0; sent < count;) {
        auto r = velmio::platform::sendDatagrams(sock, to, parts.data() + sent, count - sent);
        sent += r.sent;
        if (r.failed) return;
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: bench_tftp_paced_blast PORTA [MIB]\n");
        return 2;
    }
    const auto port = uint16_t(std::atoi(argv[1]));
    const uint64_t size = uint64_t(argc > 2 ? std::atoi(argv[2]) : 64) << 20;
    const uint64_t total = (size + kBlock) / kBlock;
    const size_t lastLen = size_t(size - (total - 1) * kBlock);
    asio::io_context ctx;
    const auto lo = asio::ip::make_address_v4("127.0.0.1");
    udp::socket listen(ctx, udp::endpoint(lo, port));
    udp::socket sock(ctx, udp::endpoint(lo, 0));
    std::array<char, 2048> buf;
    udp::endpoint client;
    listen.receive_from(asio::buffer(buf), client);
    static const char oack[] = "\0\6blksize\0" "1468\0windowsize\0" "16";
    sock.send_to(asio::buffer(oack, sizeof oack), client);

    const std::vector<char> data(kBlock * kWindow, 'x');
    uint64_t start = 0;  // first block of the window in flight; 0: the OACK
    // The ACK is polled for, never slept on: no wake-up stands between
    // the ACK and the next window.
    sock.non_blocking(true);
    auto waitFrom = std::chrono::steady_clock::now();
    for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        const size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec == asio::error::would_block) {
            if (std::chrono::steady_clock::now() - waitFrom > kGiveUp) return 1;
            // Polling leaves the core to the client when they share one.
            std::this_thread::yield();
            continue;
        }
        waitFrom = std::chrono::steady_clock::now();
        if (ec || n < 4 || buf[1] != 4) continue;
        const uint16_t number = uint16_t((uint8_t(buf[2]) << 8) | uint8_t(buf[3]));
        uint64_t next = 0;
        if (start == 0) {
            if (number == 0) next = 1;
        } else {
            const uint64_t last = std::min(start + kWindow - 1, total);
            for (uint64_t k = last; k >= start && !next; --k)
                if (uint16_t(k) == number) next = k + 1;
        }
        if (!next) continue;
        if (next > total) return 0;
        start = next;
        sendWindow(sock, client, start, total, lastLen, data);
    }
}
