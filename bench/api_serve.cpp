// Serves the boot-image route table of a real controller on a loopback
// port, over a store holding n workstations, for the HTTP benchmark script:
//   bench_api_serve <data-dir> <port> [workstations]
// Only the boot-image HTTP service runs (no TFTP, ProxyDHCP or console).
// Prints "listening on <port>" and the size of config.json once ready and
// runs until SIGINT or SIGTERM.
#include "app/controller.hpp"
#include "platform/http_server.hpp"
#include "store/records_json.hpp"
#include "store/store.hpp"
#include "store_fixture_doc.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    using namespace velmio;
    if (argc < 3) {
        std::fprintf(stderr, "uso: %s <cartella-dati> <porta> [postazioni]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int n = argc > 3 ? std::atoi(argv[3]) : 1000;

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
        out << toJSONText(benchdoc::makeDocument(n), true) << '\n';
    }
    auto st = Store::NewStore(dir);
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().text().c_str());
        return 1;
    }
    auto app = AppController::NewAppController(*st, "bench");
    auto l = http::listenTCP(std::string("127.0.0.1:") + argv[2]);
    if (!l) {
        std::fprintf(stderr, "%s\n", l.error().text().c_str());
        return 1;
    }
    uint16_t port = l->port();
    http::Server server(app->buildPXEMux(), http::ServerOptions{std::chrono::seconds(10)});
    server.serve(std::move(*l));
    std::printf("listening on %u\nconfig.json %ju bytes\n", port,
                uintmax_t(std::filesystem::file_size(dir + "/config.json")));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.close();
    return 0;
}
