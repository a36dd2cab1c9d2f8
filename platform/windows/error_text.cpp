#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace velmio {

std::string systemErrorText(int err) {
    // The Windows side reports errno values; the C runtime of Windows knows
    // no texts for the network ones and words a few others differently, so
    // these read as on Linux.
    switch (err) {
        case EXDEV: return "Invalid cross-device link";
        case ENOTEMPTY: return "Directory not empty";
        case EADDRINUSE: return "Address already in use";
        case EADDRNOTAVAIL: return "Cannot assign requested address";
        case ECONNREFUSED: return "Connection refused";
        case ECONNRESET: return "Connection reset by peer";
        case ECONNABORTED: return "Software caused connection abort";
        case ETIMEDOUT: return "Connection timed out";
        case EHOSTUNREACH: return "No route to host";
        case ENETUNREACH: return "Network is unreachable";
        case ENETDOWN: return "Network is down";
        case ENOTCONN: return "Transport endpoint is not connected";
        case EWOULDBLOCK: return "Resource temporarily unavailable";
        case EINPROGRESS: return "Operation now in progress";
        case EALREADY: return "Operation already in progress";
        case EMSGSIZE: return "Message too long";
        case ENOBUFS: return "No buffer space available";
        case ECANCELED: return "Operation canceled";
        case ENAMETOOLONG: return "File name too long";
        case EIO: return "Input/output error";
        default: break;
    }
    char buf[256] = {};
    if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
    return buf;
}

}  // namespace velmio
