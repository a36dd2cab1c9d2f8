#include "app/server_mode.hpp"

#include <csignal>

namespace velmio {

// Stand-in until the application controller exists: waits for the first
// interrupt or termination signal and stops cleanly.
int runServerMode(const std::string&, bool) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before waiting so a signal that arrives early is kept pending
    // instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return 0;
}

}  // namespace velmio
