// Windows implementation of the socket I/O calls: Winsock sends and reads
// with WSAPoll for readiness, file ranges read and sent in pieces.
#include "platform/socket_io.hpp"
#include "platform/windows/winsock.hpp"

#include <winsock2.h>
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace velmio::platform {

namespace {

using windows::errnoFromWinsock;

SOCKET sockOf(NativeSocket s) { return static_cast<SOCKET>(s); }

int lastSocketErrno() { return errnoFromWinsock(::WSAGetLastError()); }

Error cancelledError(std::string_view op) { return Error::make(fmt::format("{}: connessione chiusa", op), ECANCELED); }

bool isCancelled(const std::atomic<bool>* c) { return c && c->load(); }

// Waits until s is ready for events; ETIMEDOUT after limit (zero: never).
// A shutdown from another thread does not wake WSAPoll everywhere (Wine
// sleeps on), so with a cancel flag the wait looks at the flag every 100 ms
// and ends with ECANCELED once it is set.
Error waitReady(NativeSocket s, short events, std::chrono::milliseconds limit, const std::atomic<bool>* cancelled,
                std::string_view op) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    const std::chrono::milliseconds slice(100);
    for (;;) {
        std::chrono::milliseconds wait(-1);
        if (limit.count() > 0)
            wait = std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()));
        if (cancelled && (wait.count() < 0 || wait > slice)) wait = slice;
        WSAPOLLFD p{sockOf(s), events, 0};
        int r = ::WSAPoll(&p, 1, int(std::min<int64_t>(wait.count(), INT32_MAX)));
        if (r == SOCKET_ERROR) return sysError("poll", lastSocketErrno());
        if (r > 0) return {};
        if (isCancelled(cancelled)) return cancelledError(op);
        if (limit.count() > 0 && clock::now() >= deadline)
            return Error::make("write: il client non riceve da troppo tempo", ETIMEDOUT);
    }
}

int chunk(size_t n) { return int(std::min<size_t>(n, 1u << 30)); }

}  // namespace

Error sendAll(NativeSocket s, std::string_view data, const SendOptions& o) {
    while (!data.empty()) {
        if (isCancelled(o.cancelled)) return cancelledError("write");
        int n = ::send(sockOf(s), data.data(), chunk(data.size()), 0);
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            if (Error e = waitReady(s, POLLWRNORM, o.stallLimit, o.cancelled, "write")) return e;
            continue;
        }
        return sysError("write", n == SOCKET_ERROR ? lastSocketErrno() : EPIPE);
    }
    return {};
}

Result<std::size_t> sendSome(NativeSocket s, std::string_view data, bool, bool& wouldBlock) {
    wouldBlock = false;
    int n = ::send(sockOf(s), data.data(), chunk(data.size()), 0);
    if (n >= 0) return std::size_t(n);
    if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        wouldBlock = true;
        return std::size_t(0);
    }
    return sysError("write", lastSocketErrno());
}

Result<std::size_t> sendFileSome(NativeSocket s, NativeFile fileFd, uint64_t offset, uint64_t length, bool& wouldBlock) {
    // One piece read at the offset and sent as far as the socket takes it.
    char buf[64 * 1024];
    auto n = readFileAt(fileFd, buf, size_t(std::min<uint64_t>(length, sizeof buf)), offset);
    if (!n) return n.error();
    if (*n == 0) return Error::make("sendfile: fine del file inattesa");
    return sendSome(s, std::string_view(buf, *n), false, wouldBlock);
}

// No TransmitFile: the range is read and sent in pieces.
Error sendFileRange(NativeSocket s, NativeFile fileFd, uint64_t offset, uint64_t length, const SendOptions& o,
                    uint64_t* sent) {
    return copyFileRangeBySend(s, fileFd, offset, length, o, sent);
}

Result<std::size_t> receiveSome(NativeSocket s, char* buf, std::size_t n, const std::atomic<bool>* cancelled) {
    for (;;) {
        if (isCancelled(cancelled)) return cancelledError("read");
        int k = ::recv(sockOf(s), buf, chunk(n), 0);
        if (k >= 0) return std::size_t(k);
        if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            if (Error e = waitReady(s, POLLRDNORM, {}, cancelled, "read")) return e;
            continue;
        }
        return sysError("read", lastSocketErrno());
    }
}

void shutdownSocket(NativeSocket s) { ::shutdown(sockOf(s), SD_BOTH); }

Result<std::size_t> readFileAt(NativeFile fileFd, char* buf, std::size_t n, uint64_t offset) {
    HANDLE h = static_cast<HANDLE>(fileFd);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return sysError("read", EBADF);
    OVERLAPPED ov{};
    ov.Offset = DWORD(offset);
    ov.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(h, buf, DWORD(chunk(n)), &got, &ov)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t(0);
        return sysError("read", EIO);
    }
    return std::size_t(got);
}

Result<NativeFile> duplicateFile(NativeFile fileFd) {
    HANDLE d = nullptr;
    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, static_cast<HANDLE>(fileFd), self, &d, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return sysError("dup", EBADF);
    return NativeFile(d);
}

void closeFile(NativeFile fileFd) {
    if (fileFd != nullptr && fileFd != INVALID_HANDLE_VALUE) ::CloseHandle(static_cast<HANDLE>(fileFd));
}

// Windows raises no signal for a peer that went away.
void ignoreBrokenPipeSignal() {}

}  // namespace velmio::platform
