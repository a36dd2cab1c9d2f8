#pragma once
// The two ways of opening a file strictly below a root on Linux, apart for
// the tests: openat2 with RESOLVE_BENEATH (kernel 5.6 and later) and the
// resolved-path check that stands in for it on older kernels.
#include "platform/fs.hpp"

namespace velmio::platform::posix {

Result<File> openBeneathResolved(const std::string& root, const std::string& rel);

}  // namespace velmio::platform::posix
