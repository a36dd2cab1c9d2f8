// The parts of the socket calls that are the same on every system.
#include "platform/socket_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace velmio::platform {

Error copyFileRangeBySend(NativeSocket s, NativeFile fileFd, uint64_t offset, uint64_t length, const SendOptions& o,
                          uint64_t* sent) {
    char buf[64 * 1024];
    while (length > 0) {
        if (o.cancelled && o.cancelled->load()) return Error::make("sendfile: connessione chiusa", ECANCELED);
        auto n = readFileAt(fileFd, buf, size_t(std::min<uint64_t>(length, sizeof buf)), offset);
        if (!n) return n.error();
        // The file ended before the range did; without this return, length would never reach 0 and
        // the loop would not end.
        if (*n == 0) return Error::make("read: fine del file inattesa");
        SendOptions part = o;
        // Set while bytes remain after this piece: with full reads, 150,000 bytes go as 65,536,
        // 65,536 and 18,928, and only the last uses the caller's own setting.
        part.more = o.more || *n < length;
        if (Error e = sendAll(s, std::string_view(buf, *n), part)) return e;
        if (sent) *sent += *n;
        offset += *n;
        length -= *n;
    }
    return {};
}

}  // namespace velmio::platform
