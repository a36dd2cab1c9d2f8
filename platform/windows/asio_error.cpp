// On Windows Asio's system errors are Winsock codes.
#include "platform/asio_error.hpp"
#include "platform/windows/winsock.hpp"

namespace velmio::platform {

int errnoOf(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() ? windows::errnoFromWinsock(ec.value()) : 0;
}

}  // namespace velmio::platform
