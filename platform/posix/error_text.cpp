#include "platform/error.hpp"

#include <cstring>

namespace velmio {

std::string systemErrorText(int err) {
    char buf[256];
    // GNU strerror_r: returns the text, in buf or in a static table.
    return strerror_r(err, buf, sizeof buf);
}

}  // namespace velmio
