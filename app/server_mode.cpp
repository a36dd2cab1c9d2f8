#include "app/server_mode.hpp"

#include "app/controller.hpp"
#include "app/service_host.hpp"
#include "app/stderr_log.hpp"
#include "build_version.hpp"
#include "platform/service_notify.hpp"
#include "store/store.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace velmio {

namespace {

Error runServer(const std::string& dataDir, const ReleaseEndpoints& release, StopChannel& stop) {
    auto st = Store::NewStore(dataDir);
    if (!st) return st.error();
    std::shared_ptr<Store> store = *st;
    // Every event also goes to standard error as it happens: the console
    // of a foreground run, or the journal.
    store->SetEventListener(printEventToStderr);

    auto app = AppController::NewAppController(store, kBuildVersion);
    app->console().releaseManifestURL = release.manifestURL;
    app->console().releaseDownloadPageURL = release.downloadPageURL;
    // A failed start is not stopped: the process ends right after.
    if (Error err = app->Start()) return err;
    platform::notifyServiceReady();
    stop.wait();
    platform::notifyServiceStopping();
    app->Stop();
    return {};
}

}  // namespace

int runServerMode(const std::string& dataDir, bool console, const ReleaseEndpoints& release) {
    RunFunction run = [&dataDir, &release](StopChannel& stop) { return runServer(dataDir, release, stop); };
    if (!console) {
        auto [ranAsService, err] = maybeRunAsWindowsService(run);
        if (ranAsService) return err ? 1 : 0;
    }

    // A closed log pipe must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    // Every idle client holds a descriptor until its header timeout: take
    // all the descriptors the system allows instead of the shell's default.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    // Blocked before any other thread exists, so every thread inherits the
    // mask and the signals reach only the watcher's sigwait. Signals after
    // the first stay pending and change nothing.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Shared with the watcher, which outlives this call when the start fails.
    auto stop = std::make_shared<StopChannel>();
    std::thread([set, stop] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        stop->close();
    }).detach();

    // The banner comes before the store is opened, so it shows even when
    // the start then fails; printed once the signals are blocked, so a
    // signal right after it stops the server cleanly.
    fmt::print("Velmio Server (v.{}) in esecuzione...\n", kBuildVersion);
    std::fflush(stdout);

    if (Error err = run(*stop)) {
        printStderrLine("error", fmt::format("Errore avvio server: {}", err));
        return 1;
    }
    return 0;
}

}  // namespace velmio
