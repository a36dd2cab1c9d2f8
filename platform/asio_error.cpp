#include "platform/asio_error.hpp"

#include <cerrno>

namespace velmio::platform {

bool temporaryAcceptError(const boost::system::error_code& ec) {
    // In errno terms: on Windows Asio reports Winsock's codes.
    switch (errnoOf(ec)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM: return true;
    default: return false;
    }
}

}  // namespace velmio::platform
