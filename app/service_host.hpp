#pragma once
// The bridge to the Windows service control manager: runs the run function
// as the service "VelmioServer", reports its states and turns the manager's
// stop and shutdown requests into the closing of the stop channel. The
// three advapi32 functions are looked up by name when first used, so the
// program builds and runs without them; where they are missing the process
// counts as not started by the service manager.
#include "app/stop_channel.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <utility>

namespace velmio {

// Returns (true, no error) after the service ran and stopped; (false, no
// error) when the process was not started by the service manager (the
// caller then runs in the foreground); (true, error) for any other failure
// of the dispatcher. Blocks for the whole life of the service.
std::pair<bool, Error> maybeRunAsWindowsService(const RunFunction& run);

namespace service_host {

// The system's calling convention for its callbacks (x86-64 has only one).
#ifdef _WIN32
#define VELMIO_SYSTEM_CALL __stdcall
#else
#define VELMIO_SYSTEM_CALL
#endif

// SERVICE_STATUS.
struct serviceStatus {
    uint32_t serviceType;
    uint32_t currentState;
    uint32_t controlsAccepted;
    uint32_t win32ExitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint;
};

using ServiceMainFn = void(VELMIO_SYSTEM_CALL*)(uint32_t argc, char16_t** argv);
using HandlerExFn = uint32_t(VELMIO_SYSTEM_CALL*)(uint32_t control, uint32_t eventType, void* eventData,
                                                 void* context);

// SERVICE_TABLE_ENTRYW.
struct serviceTableEntry {
    const char16_t* serviceName;
    ServiceMainFn serviceProc;
};

inline constexpr uint32_t kServiceWin32OwnProcess = 16;
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;
inline constexpr uint32_t kAcceptStopAndShutdown = 5;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kFailedServiceControllerConnect = 1063;

// The functions of advapi32 this bridge calls, plus the thread's last error.
struct ServiceManagerAPI {
    int(VELMIO_SYSTEM_CALL* startServiceCtrlDispatcherW)(const serviceTableEntry* table) = nullptr;
    void*(VELMIO_SYSTEM_CALL* registerServiceCtrlHandlerExW)(const char16_t* name, HandlerExFn handler,
                                                             void* context) = nullptr;
    int(VELMIO_SYSTEM_CALL* setServiceStatus)(void* handle, serviceStatus* status) = nullptr;
    uint32_t (*lastError)() = nullptr;
};

// Replaces the looked-up functions (tests stand in for the service manager).
void setServiceManagerAPI(const ServiceManagerAPI& api);

// Sends state, accepted controls and wait hint to the service manager while
// the status handle is set; the answer is ignored.
void setSvcStatus(uint32_t state, uint32_t accepts, uint32_t waitHintMs);

// The control handler the system calls on the dispatcher's thread.
uint32_t VELMIO_SYSTEM_CALL serviceCtrlHandler(uint32_t control, uint32_t eventType, void* eventData,
                                               void* context);

}  // namespace service_host
}  // namespace velmio
