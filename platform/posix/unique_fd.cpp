#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace velmio::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ != kInvalidHandle) ::close(fd_);
    fd_ = kInvalidHandle;
}

}  // namespace velmio::platform
