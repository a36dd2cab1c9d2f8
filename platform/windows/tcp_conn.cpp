// The Windows side of outgoing TCP connections (Winsock).
#include "platform/tcp_conn.hpp"
#include "platform/windows/winsock.hpp"

#include <fmt/format.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <string>

namespace velmio {

namespace {

using platform::windows::errnoFromWinsock;

SOCKET sockOf(NativeSocket s) { return static_cast<SOCKET>(s); }

int lastSocketErrno() { return errnoFromWinsock(::WSAGetLastError()); }

}  // namespace

// The handle is released here and not in close(), so its number cannot be reused while the object
// lives.
tcpConn::~tcpConn() {
    if (sockOf(s_) != INVALID_SOCKET) ::closesocket(sockOf(s_));
}

// Shuts both directions down but keeps the handle. The exchange lets exactly one caller through,
// even from several threads; later ones get EBADF.
Error tcpConn::close() {
    if (closed_.exchange(true)) return Error::make("close: connessione già chiusa", EBADF);
    // A connection that is already gone counts as closed.
    if (::shutdown(sockOf(s_), SD_BOTH) != 0 && ::WSAGetLastError() != WSAENOTCONN)
        return sysError("close", lastSocketErrno());
    return {};
}

Error tcpConn::setNoDelayKeepAlive() {
    BOOL one = TRUE;
    const char* v = reinterpret_cast<const char*>(&one);
    if (::setsockopt(sockOf(s_), IPPROTO_TCP, TCP_NODELAY, v, sizeof one) != 0)
        return sysError("setsockopt TCP_NODELAY", lastSocketErrno());
    if (::setsockopt(sockOf(s_), SOL_SOCKET, SO_KEEPALIVE, v, sizeof one) != 0)
        return sysError("setsockopt SO_KEEPALIVE", lastSocketErrno());
    return {};
}

// Connects in non-blocking mode so that the wait can be limited, then hands the socket back in
// blocking mode.
Result<std::unique_ptr<tcpConn>> dialTCP4(std::string_view ip, uint16_t port, std::chrono::milliseconds timeout) {
    platform::windows::ensureWinsock();
    std::string target = fmt::format("{}:{}", ip, port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Only a dotted IPv4 address passes; names are not resolved. The copy supplies the terminating
    // zero a string_view may lack.
    if (::inet_pton(AF_INET, std::string(ip).c_str(), &sa.sin_addr) != 1)
        return Error::make(fmt::format("connessione a {}: indirizzo IPv4 non valido", target));
    // Overlapped: the relay drives the socket on the I/O completion port.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return sysError("socket", lastSocketErrno());
    auto conn = std::make_unique<tcpConn>(NativeSocket(s));  // closes the socket on every path out
    auto fail = [&](int err) { return Error::make(fmt::format("connessione a {}: {}", target, errnoText(err)), err); };
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return fail(lastSocketErrno());
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // WSAEWOULDBLOCK means the connect is under way; other codes are final.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(lastSocketErrno());
        // select, not WSAPoll: older Windows never reports a refused
        // connection to WSAPoll. A failed connect shows in the except set.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        // Split into seconds and microseconds: 2500 ms becomes 2 and 500000.
        timeval tv{long(timeout.count() / 1000), long((timeout.count() % 1000) * 1000)};
        // Winsock ignores the first argument.
        int r = ::select(0, nullptr, &writable, &failed, &tv);
        if (r == SOCKET_ERROR) return fail(lastSocketErrno());
        // The message shows whole seconds, so 1500 ms reads as 1s.
        if (r == 0)
            return Error::make(fmt::format("connessione a {}: tempo scaduto dopo {}s", target,
                                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
                               ETIMEDOUT);
        // select only tells that the attempt ended. SO_ERROR tells how: zero means connected,
        // anything else is the Winsock code of the failure.
        int soErr = 0;
        int len = sizeof soErr;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0)
            return fail(lastSocketErrno());
        if (soErr != 0) return fail(errnoFromWinsock(soErr));
    }
    // Callers get a blocking socket, also when connect succeeded at once.
    nonBlocking = 0;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return fail(lastSocketErrno());
    return conn;
}

}  // namespace velmio
