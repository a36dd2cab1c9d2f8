/*
 * Closes the held descriptor once; a repeated reset does nothing.
 */
#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace velmio::platform {

void UniqueFd::reset() {
    if (fd_ != kInvalidHandle) ::close(fd_);
    fd_ = kInvalidHandle;
}

}  // namespace velmio::platform
