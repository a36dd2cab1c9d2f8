#include "app/service_host.hpp"

#include "platform/system_library.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace velmio {
namespace service_host {
namespace {

constexpr char16_t kServiceName[] = u"VelmioServer";

std::mutex apiMu;
bool apiReady = false;
ServiceManagerAPI api;

template <class Fn>
void lookUp(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(platform::systemFunction("advapi32.dll", name));
}

// The functions, looked up by name the first time they are needed.
ServiceManagerAPI serviceManager() {
    std::lock_guard lk(apiMu);
    if (!apiReady) {
        lookUp(api.startServiceCtrlDispatcherW, "StartServiceCtrlDispatcherW");
        lookUp(api.registerServiceCtrlHandlerExW, "RegisterServiceCtrlHandlerExW");
        lookUp(api.setServiceStatus, "SetServiceStatus");
        api.lastError = platform::lastSystemError;
        apiReady = true;
    }
    return api;
}

// Process-wide, for the two routines the system calls: the status handle
// (null until the control handler is installed), the run function, and the
// stop channel with the flag that lets it be closed only once.
// The handler keeps its own reference while it closes the channel, so a
// request that races with the end of the service never touches a channel
// that is gone.
std::atomic<void*> statusHandle{nullptr};
const RunFunction* runFunction = nullptr;
std::mutex stopMu;
std::shared_ptr<StopChannel> stopChannel;
bool stopClosed = false;

void closeStopChannel() {
    std::shared_ptr<StopChannel> ch;
    {
        std::lock_guard lk(stopMu);
        if (stopClosed) return;
        stopClosed = true;
        ch = stopChannel;
    }
    if (ch) ch->close();
}

std::shared_ptr<StopChannel> currentStopChannel() {
    std::lock_guard lk(stopMu);
    return stopChannel;
}

void VELMIO_SYSTEM_CALL serviceMain(uint32_t, char16_t**) {
    ServiceManagerAPI sm = serviceManager();
    void* handle = sm.registerServiceCtrlHandlerExW != nullptr
                       ? sm.registerServiceCtrlHandlerExW(kServiceName, serviceCtrlHandler, nullptr)
                       : nullptr;
    if (handle == nullptr) return;
    statusHandle.store(handle);
    setSvcStatus(kStateStartPending, 0, 3000);
    // Shown as running before the server starts: the controller starts
    // inside the run function. Its error is reported nowhere.
    setSvcStatus(kStateRunning, kAcceptStopAndShutdown, 0);
    std::shared_ptr<StopChannel> stop = currentStopChannel();
    if (runFunction != nullptr && stop) (void)(*runFunction)(*stop);
    setSvcStatus(kStateStopped, 0, 0);
}

}  // namespace

void setServiceManagerAPI(const ServiceManagerAPI& replacement) {
    std::lock_guard lk(apiMu);
    api = replacement;
    apiReady = true;
}

void setSvcStatus(uint32_t state, uint32_t accepts, uint32_t waitHintMs) {
    void* handle = statusHandle.load();
    if (handle == nullptr) return;
    ServiceManagerAPI sm = serviceManager();
    if (sm.setServiceStatus == nullptr) return;
    serviceStatus st{kServiceWin32OwnProcess, state, accepts, 0, 0, 0, waitHintMs};
    (void)sm.setServiceStatus(handle, &st);
}

uint32_t VELMIO_SYSTEM_CALL serviceCtrlHandler(uint32_t control, uint32_t, void*, void*) {
    switch (control) {
        case kControlStop:
        case kControlShutdown:
            setSvcStatus(kStateStopPending, 0, 5000);
            closeStopChannel();
            return kNoError;
        case kControlInterrogate:
            return kNoError;
        default:
            return kCallNotImplemented;
    }
}

}  // namespace service_host

std::pair<bool, Error> maybeRunAsWindowsService(const RunFunction& run) {
    using namespace service_host;
    ServiceManagerAPI sm = serviceManager();
    // No service manager on this system: never started by one.
    if (sm.startServiceCtrlDispatcherW == nullptr) return {false, Error{}};

    runFunction = &run;
    {
        std::lock_guard lk(stopMu);
        stopChannel = std::make_shared<StopChannel>();
        stopClosed = false;
    }
    const serviceTableEntry table[2] = {{kServiceName, serviceMain}, {nullptr, nullptr}};
    int ok = sm.startServiceCtrlDispatcherW(table);
    uint32_t code = ok != 0 ? 0 : (sm.lastError != nullptr ? sm.lastError() : 0);
    {
        std::lock_guard lk(stopMu);
        stopChannel.reset();
        stopClosed = true;
    }
    runFunction = nullptr;

    if (ok != 0) return {true, Error{}};
    if (code == kFailedServiceControllerConnect) return {false, Error{}};
    return {true, Error::make(fmt::format("gestore dei servizi non raggiungibile (errore di sistema {})", code),
                              static_cast<int>(code))};
}

}  // namespace velmio
