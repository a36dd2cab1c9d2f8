#include "platform/unique_fd.hpp"

#include <winsock2.h>

namespace velmio::platform {

// The handles held here on Windows are sockets.
void UniqueFd::reset() {
    if (fd_ != kInvalidHandle) ::closesocket(static_cast<SOCKET>(fd_));
    fd_ = kInvalidHandle;
}

}  // namespace velmio::platform
