// On POSIX systems Asio's system errors are errno values already.
#include "platform/asio_error.hpp"

namespace velmio::platform {

int errnoOf(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() ? ec.value() : 0;
}

}  // namespace velmio::platform
