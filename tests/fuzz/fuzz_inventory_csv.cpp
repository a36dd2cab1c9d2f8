// CSV import over arbitrary input: parsing, then planning against a small
// inventory; every planned line must be either valid or carry its error.
#include "console/inventory_csv.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    velmio::parseCSV(text);
    std::map<std::string, std::optional<velmio::ClientRecord>> current;
    velmio::ClientRecord c;
    c.MAC = "0A:00:00:00:00:01";
    current[c.MAC] = c;
    auto plan = velmio::planInventoryImport(text, current);
    std::size_t valid = 0;
    for (const auto& l : plan.lines) {
        if (l.error.empty() == l.action.empty()) __builtin_trap();
        if (l.error.empty()) ++valid;
    }
    if (valid != plan.valid) __builtin_trap();
    velmio::applyInventoryImport(plan, current, velmio::KioskProfile{});
    return 0;
}
