#pragma once
// The process's stop requests (Ctrl+C, termination) and the process-wide
// settings a server wants.
namespace velmio::platform {

// From here on, stop requests no longer end the process: they wait for
// waitForStopRequest. Call it before any other thread starts, so that no
// thread is left to receive them.
void holdStopRequests();
// Blocks until a stop request arrives (held ones count). Requests after
// the first change nothing.
void waitForStopRequest();
// Makes a stop request of the process's own (it ends a waitForStopRequest).
void requestStop();

// A peer that closes its end of a pipe or socket while we write to it
// makes that write fail, instead of ending the process.
void ignoreBrokenPipe();
// Takes all the open files the system allows this process.
void raiseOpenFileLimit();

}  // namespace velmio::platform
