// Fuzz target for the config.json load path: decoding into the records and
// the migration. Whatever the bytes, it must neither crash nor hang, and a
// document that loads must survive its own saves: the saved text loads
// again, and after one round (which may still clamp the volumes of implicit
// groups) saving and loading no longer changes it.
#include "store/records_json.hpp"
#include "store/store_load.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    velmio::persistedData d;
    if (velmio::storeload::decodeAndMigrate(text, d)) return 0;
    std::string saved = velmio::toJSONText(d, true);
    velmio::persistedData again;
    if (velmio::storeload::decodeAndMigrate(saved, again)) std::abort();
    std::string savedAgain = velmio::toJSONText(again, true);
    velmio::persistedData third;
    if (velmio::storeload::decodeAndMigrate(savedAgain, third)) std::abort();
    if (velmio::toJSONText(third, true) != savedAgain) std::abort();
    return 0;
}
