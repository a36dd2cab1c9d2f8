// Runs the TFTP server alone on a data directory, for the integration tests
// and the throughput comparison: bench_tftp_serve DATA_DIR PORT [LISTEN_IP].
// Prints "listening PORT" once the socket is bound, then every new event-log
// line as "LEVEL MESSAGE"; stops on SIGTERM or SIGINT.
#include "netboot/tftp_server.hpp"
#include "store/store.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "uso: %s DATA_DIR PORTA [IP]\n", argv[0]);
        return 2;
    }
    const std::string dataDir = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string ip = argc > 3 ? argv[3] : "127.0.0.1";

    auto store = velmio::Store::NewStore(dataDir);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().text().c_str());
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    velmio::TFTPServer server(*store, port, {}, {}, ip);
    if (velmio::Error err = server.Start()) {
        std::fprintf(stderr, "%s\n", err.text().c_str());
        return 1;
    }
    std::printf("listening %d\n", server.LocalPort());
    std::fflush(stdout);

    // The event log is newest first and capped: the new entries are the
    // shortest head after which the previous list continues.
    std::vector<velmio::EventLogEntry> prev;
    while (!stopRequested) {
        auto events = (*store)->GetEvents();
        size_t fresh = 0;
        for (; fresh < events.size(); ++fresh) {
            bool continues = true;
            for (size_t i = 0; fresh + i < events.size() && i < prev.size(); ++i) {
                if (!(events[fresh + i] == prev[i])) {
                    continues = false;
                    break;
                }
            }
            if (continues && !prev.empty()) break;
        }
        for (size_t i = fresh; i-- > 0;) std::printf("%s %s\n", events[i].Level.c_str(), events[i].Message.c_str());
        std::fflush(stdout);
        prev = std::move(events);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    server.Stop();
    return 0;
}
