#pragma once
// Errors that Asio reports, in the errno terms of platform/error.hpp (on
// Windows Asio hands out the system's own codes, such as WSAEADDRINUSE).
#include <boost/system/error_code.hpp>

namespace velmio::platform {

// The errno value of a system error; 0 for errors of other categories.
int errnoOf(const boost::system::error_code& ec);

// True when an accept failed for reasons that say nothing about the
// listener: a signal, a connection that went away before it was taken, a
// filter's refusal, or running out of descriptors or memory for a moment.
// The accept loop waits a little and goes on.
bool temporaryAcceptError(const boost::system::error_code& ec);

}  // namespace velmio::platform
