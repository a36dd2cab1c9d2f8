#pragma once
// The store's files are written with the platform's durable replace; the
// names stay at hand here for the store and its users.
#include "platform/fs.hpp"

namespace velmio {

using platform::makeDirAll;
using platform::replaceFileDurably;
using platform::setDurableFlush;

}  // namespace velmio
