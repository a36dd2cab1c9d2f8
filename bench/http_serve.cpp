// Serves a directory through the static-file responder, for the HTTP
// benchmark script: bench_http_serve <dir> <port> [header-timeout-seconds]
// Prints "listening on <port>" once ready and runs until SIGINT or SIGTERM.
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "platform/http_static.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using namespace velmio::http;
    if (argc < 3) {
        std::fprintf(stderr, "uso: %s <cartella> <porta> [timeout-intestazioni-s]\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    ServerOptions opts;
    opts.headerTimeout = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 10);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

    Mux mux;
    mux.handle("/", [root](Request& r, ResponseWriter& w) {
        // The router has made the path canonical: no ".." is left in it.
        serveFile(r, w, root + r.path);
    });
    auto l = listenTCP(std::string("0.0.0.0:") + argv[2]);
    if (!l) {
        std::fprintf(stderr, "%s\n", l.error().text().c_str());
        return 1;
    }
    uint16_t port = l->port();
    Server server(mux, opts);
    server.serve(std::move(*l));
    std::printf("listening on %u\n", port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.close();
    return 0;
}
