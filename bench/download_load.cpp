// A download load client for the HTTP benchmark script: n connections at
// once, each one GET of the whole file read into a 1 MiB buffer, so the
// client's own per-byte cost stays far below the server's.
//   bench_download_load <ip> <port> <path> <connections>
// Prints "<bytes> <seconds>" for all downloads together; exits 1 when any
// download fails or comes back short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// One whole download; the body length, or -1 on failure.
long long download(const char* ip, int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + ip + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), 0) != ssize_t(req.size())) {
        ::close(fd);
        return -1;
    }
    std::vector<char> buf(1 << 20);
    std::string head;
    long long body = 0, want = -1;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (want < 0) {
            head.append(buf.data(), size_t(n));
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const char* cl = strcasestr(head.c_str(), "\r\nContent-Length:");
            if (!cl || head.compare(9, 3, "200") != 0) break;
            want = std::atoll(cl + 17);
            body = (long long)(head.size() - end - 4);
        } else {
            body += n;
        }
        if (want >= 0 && body >= want) break;
    }
    ::close(fd);
    return want >= 0 && body == want ? body : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "uso: %s <ip> <porta> <percorso> <connessioni>\n", argv[0]);
        return 2;
    }
    const int n = std::atoi(argv[4]);
    std::atomic<long long> total{0};
    std::atomic<bool> failed{false};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            long long got = download(argv[1], std::atoi(argv[2]), argv[3]);
            if (got < 0) failed = true;
            else total += got;
        });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%lld %.6f\n", total.load(), secs);
    return failed ? 1 : 0;
}
