// Runs the ProxyDHCP server alone on a data directory, for the integration
// tests and the comparison with a peer: bench_proxydhcp_serve DATA_DIR.
// Prints the status as one JSON line at start and on SIGUSR1, every new
// event-log line as "event LEVEL MESSAGE"; SIGHUP stops and starts the
// server again (as a settings change does) and prints the status; SIGTERM
// or SIGINT stops, writes every recorded boot and prints "stopped".
#include "netboot/proxydhcp_server.hpp"
#include "platform/json_text.hpp"
#include "platform/runtime.hpp"
#include "store/store.hpp"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace {

void printStatus(const velmio::ProxyDHCPServer& server, const velmio::Error& startErr) {
    velmio::ProxyDHCPStatus st = server.Status();
    boost::json::object o;
    o["coexist_dhcp"] = st.coexistDHCP;
    o["last_err"] = st.lastErr;
    o["port4011_active"] = st.port4011Active;
    o["port67_active"] = st.port67Active;
    o["start_error"] = startErr ? startErr.text() : std::string();
    std::printf("status %s\n", velmio::json::encodeCompact(o).c_str());
    std::fflush(stdout);
}

// The event log is newest first and capped: the new entries are the
// shortest head after which the previous list continues.
void printNewEvents(const velmio::Store& store, std::vector<velmio::EventLogEntry>& prev) {
    auto events = store.GetEvents();
    size_t fresh = 0;
    for (; fresh < events.size(); ++fresh) {
        bool continues = !prev.empty();
        for (size_t i = 0; continues && fresh + i < events.size() && i < prev.size(); ++i) {
            continues = events[fresh + i] == prev[i];
        }
        if (continues) break;
    }
    for (size_t i = fresh; i-- > 0;) {
        std::printf("event %s %s\n", events[i].Level.c_str(), events[i].Message.c_str());
    }
    if (fresh) std::fflush(stdout);
    prev = std::move(events);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: %s DATA_DIR\n", argv[0]);
        return 2;
    }
    // Signals are taken synchronously; block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto store = velmio::Store::NewStore(argv[1]);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().text().c_str());
        return 1;
    }
    std::vector<velmio::EventLogEntry> seen;
    {
        velmio::ProxyDHCPServer server(*store);
        velmio::Error startErr = server.Start();
        printStatus(server, startErr);
        printNewEvents(**store, seen);

        timespec tick{0, 20 * 1000 * 1000};
        for (;;) {
            int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGUSR1) printStatus(server, startErr);
            if (sig == SIGHUP) {
                server.Stop();
                startErr = server.Start();
                printStatus(server, startErr);
            }
            if (sig == SIGTERM || sig == SIGINT) break;
            printNewEvents(**store, seen);
        }
        server.Stop();
        server.FlushRecords();
        printNewEvents(**store, seen);
    }
    velmio::platform::shutdownRuntime();
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}
