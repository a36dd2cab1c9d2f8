// systemd's notification protocol: one datagram of "KEY=VALUE" lines sent
// to the AF_UNIX socket named by NOTIFY_SOCKET (a path, or an abstract
// name written with a leading '@'). The journal names its stream by the
// device and inode of the socket in JOURNAL_STREAM ("DEV:INODE").
#include "platform/service_notify.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmio::platform {

namespace {

// Failures are ignored: a manager that cannot be told gives up on its own
// timeout, which is all a service could achieve by reporting them.
void notify(std::string_view state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return;
    size_t len = std::strlen(name);
    sockaddr_un sa{};
    if (len >= sizeof sa.sun_path) return;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name, len);
    if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
    // An abstract name has no terminating NUL: the address length ends it.
    socklen_t salen = socklen_t(offsetof(sockaddr_un, sun_path) + len);

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), salen);
    ::close(fd);
}

}  // namespace

void notifyServiceReady() { notify("READY=1"); }

void notifyServiceStopping() { notify("STOPPING=1"); }

bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace velmio::platform
