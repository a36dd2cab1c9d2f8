#pragma once
// Winsock for the platform's own socket calls (Asio starts it for its
// sockets; these may run before any Asio socket exists).
namespace velmio::platform::windows {

// Starts Winsock 2.2 once for the process; it stays up until the end.
void ensureWinsock();
// The errno value of a Winsock error code (WSAGetLastError).
int errnoFromWinsock(int code);

}  // namespace velmio::platform::windows
