// Both ends of a VNC relay benchmark: a stand-in VNC server for the
// workstation side and a browser-like WebSocket client. The relay under
// test sits between them and does not look into the bytes, so the
// stand-in speaks a tiny protocol of its own: the first 9 bytes of a
// connection are a command letter and a 64-bit big-endian count.
//   'T' n  the stand-in sends n bytes as fast as it can, then waits for
//          the peer to close;
//   'E' 0  the stand-in echoes every byte back until the peer closes.
//
//   bench_vnc_relay_load standin PORT
//       the stand-in on 127.0.0.1:PORT, one thread per connection
//   bench_vnc_relay_load down PORT PATH BYTES SESSIONS
//       SESSIONS connections at once, each receiving BYTES; prints
//       "<total bytes> <seconds>" (first command sent to last byte read)
//   bench_vnc_relay_load rtt PORT PATH COUNT SIZE
//       one connection, COUNT round trips of a SIZE-byte message, one at a
//       time (after 200 unmeasured ones); prints
//       "<median us> <p99 us> <mean us> <max us>"
//
// The client connects to 127.0.0.1:PORT. PATH is the WebSocket request
// target (masked binary frames out, any framing in, as a browser would);
// PATH "-" talks raw TCP to the stand-in, the baseline without a relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_vnc_relay_load: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool recvAll(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

std::string command(char letter, uint64_t n) {
    std::string c(1, letter);
    for (int shift = 56; shift >= 0; shift -= 8) c.push_back(char(n >> shift));
    return c;
}

// --- the stand-in VNC server ------------------------------------------------

void standinSession(int fd) {
    setNoDelay(fd);
    char cmd[9];
    if (recvAll(fd, cmd, sizeof cmd)) {
        uint64_t n = 0;
        for (int i = 1; i < 9; ++i) n = n << 8 | uint8_t(cmd[i]);
        std::vector<char> buf(256 * 1024);
        if (cmd[0] == 'T') {
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = char(i * 131 + 7);
            while (n > 0) {
                size_t k = size_t(std::min<uint64_t>(n, buf.size()));
                if (!sendAll(fd, buf.data(), k)) break;
                n -= k;
            }
            while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
            }
        } else if (cmd[0] == 'E') {
            for (;;) {
                ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0 || !sendAll(fd, buf.data(), size_t(k))) break;
            }
        }
    }
    ::close(fd);
}

// The address of PORT arguments written "ADDR:PORT" (loopback otherwise):
// the stand-in listens there and the client connects there.
in_addr gHost{htonl(INADDR_LOOPBACK)};

uint16_t portArg(const char* arg) {
    std::string a = arg;
    if (auto colon = a.rfind(':'); colon != std::string::npos) {
        if (::inet_pton(AF_INET, a.substr(0, colon).c_str(), &gHost) != 1) die("address");
        a = a.substr(colon + 1);
    }
    return uint16_t(std::atoi(a.c_str()));
}

int standin(uint16_t port) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) die("socket");
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = gHost;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
    if (::listen(ls, 128) != 0) die("listen");
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &gHost, text, sizeof text);
    std::printf("stand-in listening on %s:%u\n", text, unsigned(port));
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die("accept");
        }
        std::thread(standinSession, fd).detach();
    }
}

// --- the browser side -------------------------------------------------------

class Client {
public:
    Client(uint16_t port, const std::string& path) : ws_(path != "-"), buf_(1 << 20) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) die("socket");
        timeval tv{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setNoDelay(fd_);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr = gHost;
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
        if (ws_) handshake(path, port);
    }
    ~Client() { ::close(fd_); }

    // One message: a masked binary frame, or the bytes alone on raw TCP.
    bool send(const std::string& payload) {
        if (!ws_) return sendAll(fd_, payload.data(), payload.size());
        std::string f;
        size_t n = payload.size();
        f.push_back(char(0x82));
        if (n <= 125) {
            f.push_back(char(0x80 | n));
        } else if (n <= 0xFFFF) {
            f.push_back(char(0x80 | 126));
            f.push_back(char(n >> 8));
            f.push_back(char(n));
        } else {
            f.push_back(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) f.push_back(char(uint64_t(n) >> shift));
        }
        const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
        f.append(reinterpret_cast<const char*>(key), 4);
        for (size_t i = 0; i < n; ++i) f.push_back(char(uint8_t(payload[i]) ^ key[i & 3]));
        return sendAll(fd_, f.data(), f.size());
    }

    void sendClose() {
        if (ws_) {
            const char close[] = {char(0x88), char(0x80), 1, 2, 3, 4};
            (void)sendAll(fd_, close, sizeof close);
        }
        ::shutdown(fd_, SHUT_WR);
    }

    // Payload bytes of data frames that have arrived (at least one), 0 at
    // a close frame or the end of the stream, -1 on an error. Frames are
    // parsed in place; payloads are counted, not copied.
    int64_t receive() {
        for (;;) {
            if (!ws_) {
                ssize_t k = ::recv(fd_, buf_.data(), buf_.size(), 0);
                if (k < 0 && errno == EINTR) continue;
                return k;
            }
            if (left_ > 0 && pos_ < end_) {
                size_t k = size_t(std::min<uint64_t>(left_, end_ - pos_));
                pos_ += k;
                left_ -= k;
                if (!skip_) return int64_t(k);
                continue;
            }
            if (left_ == 0 && end_ - pos_ >= 2) {
                auto* h = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
                size_t code = h[1] & 0x7F, need = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + (h[1] & 0x80 ? 4 : 0);
                if (end_ - pos_ >= need) {
                    uint64_t len = code;
                    if (code >= 126) {
                        len = 0;
                        for (size_t i = 0; i < (code == 126 ? 2u : 8u); ++i) len = len << 8 | h[2 + i];
                    }
                    uint8_t op = h[0] & 0x0F;
                    pos_ += need;
                    if (op == 8) return 0;
                    left_ = len;
                    skip_ = op > 2;
                    continue;
                }
            }
            // More bytes are needed: keep an unfinished header at the front.
            if (pos_ == end_) {
                pos_ = end_ = 0;
            } else if (buf_.size() - end_ < 16) {
                std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
                end_ -= pos_;
                pos_ = 0;
            }
            ssize_t k = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return k < 0 ? -1 : 0;
            end_ += size_t(k);
        }
    }

private:
    void handshake(const std::string& path, uint16_t port) {
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Protocol: binary\r\n\r\n";
        if (!sendAll(fd_, req.data(), req.size())) die("handshake write");
        std::string head;
        size_t endHead;
        while ((endHead = head.find("\r\n\r\n")) == std::string::npos) {
            char tmp[4096];
            ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
            if (k <= 0) die("handshake read");
            head.append(tmp, size_t(k));
        }
        if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
            std::fprintf(stderr, "bench_vnc_relay_load: handshake refused: %s\n", head.substr(0, head.find("\r\n")).c_str());
            std::exit(1);
        }
        std::string rest = head.substr(endHead + 4);
        std::memcpy(buf_.data(), rest.data(), rest.size());
        end_ = rest.size();
    }

    int fd_;
    bool ws_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
    uint64_t left_ = 0;  // payload bytes of the current frame not yet seen
    bool skip_ = false;  // the current frame is a control frame
};

int down(uint16_t port, const std::string& path, uint64_t bytes, int sessions) {
    std::vector<Clock::time_point> t0(sessions), t1(sessions);
    std::vector<int> ok(sessions, 0);
    std::barrier start(sessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
        threads.emplace_back([&, i] {
            Client c(port, path);
            start.arrive_and_wait();
            t0[i] = Clock::now();
            if (!c.send(command('T', bytes))) return;
            uint64_t got = 0;
            while (got < bytes) {
                int64_t k = c.receive();
                if (k <= 0) break;
                got += uint64_t(k);
            }
            t1[i] = Clock::now();
            ok[i] = got == bytes;
            c.sendClose();
        });
    }
    for (auto& t : threads) t.join();
    if (std::count(ok.begin(), ok.end(), 1) != sessions) {
        std::fprintf(stderr, "bench_vnc_relay_load: a session came back short\n");
        return 1;
    }
    auto first = *std::min_element(t0.begin(), t0.end());
    auto last = *std::max_element(t1.begin(), t1.end());
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes * uint64_t(sessions)),
                std::chrono::duration<double>(last - first).count());
    return 0;
}

int rtt(uint16_t port, const std::string& path, int count, size_t size) {
    Client c(port, path);
    if (!c.send(command('E', 0))) die("send");
    std::string msg(size, 'x');
    for (size_t i = 0; i < size; ++i) msg[i] = char('a' + i % 26);
    std::vector<double> us;
    us.reserve(size_t(count));
    constexpr int kWarmup = 200;
    for (int i = 0; i < kWarmup + count; ++i) {
        auto t = Clock::now();
        if (!c.send(msg)) die("send");
        size_t got = 0;
        while (got < size) {
            int64_t k = c.receive();
            if (k <= 0) {
                std::fprintf(stderr, "bench_vnc_relay_load: the echo ended after %d round trips\n", i);
                return 1;
            }
            got += size_t(k);
        }
        if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    c.sendClose();
    double mean = 0;
    for (double v : us) mean += v;
    mean /= double(us.size());
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
    std::printf("%.1f %.1f %.1f %.1f\n", at(0.5), at(0.99), mean, us.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "standin" && argc == 3) return standin(portArg(argv[2]));
    if (mode == "down" && argc == 6)
        return down(portArg(argv[2]), argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
    if (mode == "rtt" && argc == 6)
        return rtt(portArg(argv[2]), argv[3], std::atoi(argv[4]), size_t(std::atoi(argv[5])));
    std::fprintf(stderr,
                 "usage (PORT may be ADDR:PORT; loopback otherwise):\n"
                 "       bench_vnc_relay_load standin PORT\n"
                 "       bench_vnc_relay_load down PORT PATH BYTES SESSIONS\n"
                 "       bench_vnc_relay_load rtt PORT PATH COUNT SIZE\n");
    return 2;
}
