/*
 * Move assignment closes the descriptor already held, then takes the other's.
 */
#include "platform/unique_fd.hpp"

namespace velmio::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

}  // namespace velmio::platform
