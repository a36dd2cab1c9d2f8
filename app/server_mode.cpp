#include "app/server_mode.hpp"

#include "app/controller.hpp"
#include "app/service_host.hpp"
#include "app/stderr_log.hpp"
#include "build_version.hpp"
#include "platform/service_notify.hpp"
#include "platform/signals.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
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
    platform::ignoreBrokenPipe();
    platform::raiseOpenFileLimit();
    // Before any other thread exists, so that a stop request always waits
    // for the watch below; requests after the first change nothing.
    platform::holdStopRequests();

    // The banner comes before the store is opened, so it shows even when
    // the start then fails; printed once stop requests are held, so one
    // right after it stops the server cleanly.
    fmt::print("Velmio Server (v.{}) in esecuzione...\n", kBuildVersion);
    std::fflush(stdout);

    // The run function serves on its own thread while this one watches for
    // the stop request; a run that ends by itself (a failed start) makes
    // the request, so the watch always ends and the thread is joined.
    StopChannel stop;
    Error err;
    std::thread server([&] {
        err = run(stop);
        platform::requestStop();
    });
    platform::waitForStopRequest();
    stop.close();
    server.join();
    if (err) {
        printStderrLine("error", fmt::format("Errore avvio server: {}", err));
        return 1;
    }
    return 0;
}

}  // namespace velmio
