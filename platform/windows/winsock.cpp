/*
 * Brings Winsock up for the process and turns its error codes into errno values. The two functions
 * share no state: a caller runs the start-up before its first socket call, then passes the code of
 * a failed call through the switch.
 */
#include "platform/windows/winsock.hpp"

#include <winsock2.h>
#include <windows.h>

#include <cerrno>

namespace velmio::platform::windows {

void ensureWinsock() {
    // The static's initialiser runs once even when several threads arrive together; the others
    // wait here until it has finished.
    static const bool started = [] {
        WSADATA d{};
        return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
}

int errnoFromWinsock(int code) {
    switch (code) {
        case WSAEINTR: return EINTR;
        case WSAEBADF:
        case WSAENOTSOCK: return EBADF;
        case WSAEACCES: return EACCES;
        case WSAEFAULT:
        case WSAEINVAL: return EINVAL;
        case WSAEMFILE: return EMFILE;
        case WSAEWOULDBLOCK: return EWOULDBLOCK;
        case WSAEINPROGRESS: return EINPROGRESS;
        case WSAEALREADY: return EALREADY;
        case WSAEMSGSIZE: return EMSGSIZE;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
        case WSAENETDOWN: return ENETDOWN;
        case WSAENETUNREACH: return ENETUNREACH;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAECONNRESET: return ECONNRESET;
        case WSAENOBUFS: return ENOBUFS;
        case WSAENOTCONN: return ENOTCONN;
        case WSAESHUTDOWN: return EPIPE;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        // Asio's own codes for these on Windows are system ones.
        case WSA_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_RETRY: return EAGAIN;
        // Codes without a case end here, so WSANOTINITIALISED gives EIO, and so does 0: call this
        // only after a failure.
        default: return EIO;
    }
}

}  // namespace velmio::platform::windows
