// Linux implementation of the socket I/O calls.
#include "platform/socket_io.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmio::platform {

namespace {

// Waits until fd is ready for events; ETIMEDOUT after limit (zero: never).
Error waitReady(int fd, short events, std::chrono::milliseconds limit) {
    pollfd p{fd, events, 0};
    // A limit of zero becomes poll's -1, which waits without end; larger limits are clamped to fit
    // an int.
    int r = ::poll(&p, 1, limit.count() > 0 ? int(std::min<int64_t>(limit.count(), INT32_MAX)) : -1);
    // An interrupted poll counts as success, so callers must retry their own call and not assume
    // readiness.
    if (r < 0 && errno != EINTR) return sysError("poll", errno);
    if (r == 0) return Error::make("write: il client non riceve da troppo tempo", ETIMEDOUT);
    return {};
}

Error cancelledError(std::string_view op) { return Error::make(fmt::format("{}: connessione chiusa", op), ECANCELED); }

// A null flag means the operation cannot be cancelled.
bool isCancelled(const std::atomic<bool>* c) { return c && c->load(); }

}  // namespace

// Loops until the kernel has taken all of data. The stall limit restarts with each wait, so a slow
// but steady receiver never hits it. The flag is read only between calls: setting it does not by
// itself end a wait in poll.
Error sendAll(NativeSocket s, std::string_view data, const SendOptions& o) {
    while (!data.empty()) {
        if (isCancelled(o.cancelled)) return cancelledError("write");
        ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL | (o.more ? MSG_MORE : 0));
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Error e = waitReady(s, POLLOUT, o.stallLimit)) return e;
            continue;
        }
        // A return of zero sets no errno, so EPIPE stands in for it.
        return sysError("write", n < 0 ? errno : EPIPE);
    }
    return {};
}

// Makes one attempt without waiting, even on a blocking socket. The count may be short of
// data.size(); wouldBlock tells a full send buffer from an empty data, as both give zero.
Result<std::size_t> sendSome(NativeSocket s, std::string_view data, bool more, bool& wouldBlock) {
    wouldBlock = false;
    for (;;) {
        ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n >= 0) return std::size_t(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wouldBlock = true;
            return std::size_t(0);
        }
        return sysError("write", errno);
    }
}

// Unlike sendSome, this passes no non-blocking flag, so wouldBlock depends on the socket's own
// mode. The length must be above zero, or the zero result is taken for an early end of file.
Result<std::size_t> sendFileSome(NativeSocket s, NativeFile fileFd, uint64_t offset, uint64_t length, bool& wouldBlock) {
    wouldBlock = false;
    for (;;) {
        off_t off = off_t(offset);
        // One call asks for at most 1 GiB, so a 3 GiB range needs at least three. The kernel
        // advances the local off, not the descriptor's own position.
        ssize_t n = ::sendfile(s, fileFd, &off, size_t(std::min<uint64_t>(length, 1u << 30)));
        if (n > 0) return std::size_t(n);
        if (n == 0) return Error::make("sendfile: fine del file inattesa");
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            wouldBlock = true;
            return std::size_t(0);
        }
        return sysError("sendfile", errno);
    }
}

// Bytes are added to *sent as they go out, without a reset first, so the count holds after a
// failure too.
Error sendFileRange(NativeSocket s, NativeFile fileFd, uint64_t offset, uint64_t length, const SendOptions& o,
                    uint64_t* sent) {
    bool sentAny = false;
    while (length > 0) {
        if (isCancelled(o.cancelled)) return cancelledError("sendfile");
        bool full = false;
        auto n = sendFileSome(s, fileFd, offset, length, full);
        if (!n) {
            // Only a refusal before the first byte switches to copying; later the same codes are
            // returned as errors.
            int err = n.error().sysCode();
            // Files that sendfile cannot read (some file systems) are copied.
            if (!sentAny && (err == EINVAL || err == ENOSYS)) return copyFileRangeBySend(s, fileFd, offset, length, o, sent);
            return n.error();
        }
        if (full) {
            if (Error e = waitReady(s, POLLOUT, o.stallLimit)) return e;
            continue;
        }
        sentAny = true;
        if (sent) *sent += *n;
        offset += *n;
        length -= *n;
    }
    return {};
}

// Returns as soon as some bytes arrive; zero means the peer has finished sending, or n was zero.
Result<std::size_t> receiveSome(NativeSocket s, char* buf, std::size_t n, const std::atomic<bool>* cancelled) {
    for (;;) {
        if (isCancelled(cancelled)) return cancelledError("read");
        ssize_t k = ::recv(s, buf, n, 0);
        if (k >= 0) return std::size_t(k);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The empty limit is zero, so this wait has no timeout.
            if (Error e = waitReady(s, POLLIN, {})) return e;
            continue;
        }
        return sysError("read", errno);
    }
}

void shutdownSocket(NativeSocket s) { ::shutdown(s, SHUT_RDWR); }

// Leaves the file position alone. The count may be below n, and is zero at end of file.
Result<std::size_t> readFileAt(NativeFile fileFd, char* buf, std::size_t n, uint64_t offset) {
    for (;;) {
        ssize_t k = ::pread(fileFd, buf, n, off_t(offset));
        if (k >= 0) return std::size_t(k);
        if (errno == EINTR) continue;
        return sysError("read", errno);
    }
}

// The caller must close the duplicate, which shares its file position with the original.
Result<NativeFile> duplicateFile(NativeFile fileFd) {
    int d = ::fcntl(fileFd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return sysError("dup", errno);
    return d;
}

void closeFile(NativeFile fileFd) {
    if (fileFd >= 0) ::close(fileFd);
}

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace velmio::platform
