// Stop requests on Windows: Ctrl+C, Ctrl+Break and the closing of the
// console window, logoff or shutdown, through the console control handler.
#include "platform/signals.hpp"

#include <windows.h>

namespace velmio::platform {

namespace {

HANDLE stopEvent() {
    // Manual reset: once requested, the request stays.
    static HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return ev;
}

BOOL WINAPI onConsoleControl(DWORD type) {
    ::SetEvent(stopEvent());
    // The system ends the process as soon as this returns for these three:
    // hold on so the server stops in order (the process ends when it has).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void holdStopRequests() {
    (void)stopEvent();
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForStopRequest() { ::WaitForSingleObject(stopEvent(), INFINITE); }

void requestStop() { ::SetEvent(stopEvent()); }

// Writing to a closed socket or pipe returns an error on Windows anyway.
void ignoreBrokenPipe() {}

// Handles are not limited per process the way descriptors are on Linux.
void raiseOpenFileLimit() {}

}  // namespace velmio::platform
