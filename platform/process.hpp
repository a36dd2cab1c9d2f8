#pragma once
// Starting other programs: directly (no shell), with their arguments as
// given, standard streams on the null device.
#include "platform/error.hpp"

#include <string>
#include <vector>

namespace velmio::platform {

// Starts program (looked up on the search path) and returns at once; the
// program is never waited for and outlives this process.
Error startDetached(const std::string& program, const std::vector<std::string>& args);

// Runs program and waits for it; the result is its exit status (128 plus
// the signal number when a signal ended it).
Result<int> runProgram(const std::string& program, const std::vector<std::string>& args);

// True when this process's standard error is a terminal (a person is
// watching: progress lines are worth drawing).
bool standardErrorIsTerminal();

}  // namespace velmio::platform
