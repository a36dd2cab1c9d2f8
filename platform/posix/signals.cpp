#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velmio::platform {

namespace {
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void holdStopRequests() {
    // Threads started later inherit the mask, so the signals reach only
    // the sigwait below and stay pending until then.
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopRequest() {
    sigset_t set = stopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
}

void requestStop() { ::kill(::getpid(), SIGTERM); }

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void raiseOpenFileLimit() {
    // Every idle client holds a descriptor until its header timeout.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace velmio::platform
