/*
 * Translates Windows error codes into errno values, so that callers can handle failures by one set
 * of codes on each platform. lastError picks up the calling thread's last error, passes it through
 * the table and wraps it with the operation and path.
 */
#include "platform/windows/win_error.hpp"

#include <windows.h>

#include <cerrno>

namespace velmio::platform::windows {

int errnoFromWindows(uint32_t code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_PRIVILEGE_NOT_HELD:
            return EPERM;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        // Codes without an entry become EIO, and so does 0: the result is never zero and cannot
        // pass for success.
        default:
            return EIO;
    }
}

// Call it straight after the failing call, as any system call in between may replace the code.
Error lastError(std::string_view op, std::string_view path) {
    return sysError(op, path, errnoFromWindows(::GetLastError()));
}

}  // namespace velmio::platform::windows
