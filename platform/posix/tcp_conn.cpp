// The POSIX side of outgoing TCP connections.
#include "platform/tcp_conn.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmio {

namespace {

int fdOf(NativeSocket s) { return static_cast<int>(s); }

}  // namespace

tcpConn::~tcpConn() {
    // release() leaves -1 here, so a socket handed to another owner is not closed twice.
    if (s_ >= 0) ::close(fdOf(s_));
}

Error tcpConn::close() {
    // The atomic exchange lets exactly one caller through, even with several threads; later calls
    // get EBADF.
    if (closed_.exchange(true)) return Error::make("close: connessione già chiusa", EBADF);
    // Only a shutdown: the descriptor stays open until the destructor, so its number cannot be
    // reused while another thread still holds it. ENOTCONN means the connection is already gone,
    // which counts as closed.
    if (::shutdown(fdOf(s_), SHUT_RDWR) != 0 && errno != ENOTCONN) return sysError("close", errno);
    return {};
}

Error tcpConn::setNoDelayKeepAlive() {
    int one = 1;
    if (::setsockopt(fdOf(s_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return sysError("setsockopt TCP_NODELAY", errno);
    if (::setsockopt(fdOf(s_), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return sysError("setsockopt SO_KEEPALIVE", errno);
    return {};
}

// Starts a non-blocking connect, waits for its outcome with poll, then returns the socket in
// blocking mode.
Result<std::unique_ptr<tcpConn>> dialTCP4(std::string_view ip, uint16_t port, std::chrono::milliseconds timeout) {
    std::string target = fmt::format("{}:{}", ip, port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // inet_pton needs a terminated string, which a string_view does not promise.
    if (::inet_pton(AF_INET, std::string(ip).c_str(), &sa.sin_addr) != 1)
        return Error::make(fmt::format("connessione a {}: indirizzo IPv4 non valido", target));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return sysError("socket", errno);
    auto conn = std::make_unique<tcpConn>(NativeSocket(fd));  // closes fd on every path out
    auto fail = [&](int err) { return Error::make(fmt::format("connessione a {}: {}", target, errnoText(err)), err); };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return fail(errno);
        // Fixed once before the loop, so that interrupted waits use up the same timeout instead of
        // restarting it.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Also keeps a negative value, an endless wait, from poll. A remainder under 1 ms
            // truncates to 0 and counts as expired; the message shows whole seconds, 2500 ms as
            // 2s.
            if (left.count() <= 0)
                return Error::make(fmt::format("connessione a {}: tempo scaduto dopo {}s", target,
                                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
                                   ETIMEDOUT);
            pollfd p{fd, POLLOUT, 0};
            // A result of 0 goes round again, and the check above reports the timeout.
            int r = ::poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(errno);
            if (r > 0) break;
        }
        // A failed connect makes the socket ready too; only SO_ERROR tells it from success.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return fail(errno);
        if (soErr != 0) return fail(soErr);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    return conn;
}

}  // namespace velmio
