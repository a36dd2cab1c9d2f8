// The release manifest comes from the network: decoding any body must
// neither crash nor yield a manifest without a tag.
#include "console/release_check.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto m = velmio::parseReleaseManifest(body);
    if (m && (m->tag.empty() || m->serverVersion.empty() || m->osVersion.empty())) std::abort();
    // The same bytes as a version pair.
    size_t half = size / 2;
    (void)velmio::isNewerVersion(body.substr(0, half), body.substr(half));
    return 0;
}
