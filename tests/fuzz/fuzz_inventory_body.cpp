// The console's inventory bodies and the MAC text of a Wake-on-LAN packet:
// decoding fails only by returning false, and a packet is built only for a
// MAC that normalises, with the magic header and 16 copies of the address.
#include "assist/wol.hpp"
#include "console/inventory_body.hpp"
#include "store/normalize.hpp"
#include "store/records_json.hpp"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    std::string origID, group, action;
    boost::json::value v;
    std::string err;
    if (velmio::json::parse(s, v, err)) {
        velmio::GroupRecord g = velmio::emptyGroupRecord();
        (void)velmio::decodeGroupSaveBody(v, origID, g);
        (void)velmio::decodeGroupActionBody(v, group, action);
    }
    velmio::ClientRecord c = velmio::emptyClientRecord();
    (void)velmio::decodeJSONText(s, c);
    velmio::KioskProfile p = velmio::KioskProfile::empty();
    (void)velmio::decodeJSONText(s, p);

    auto packet = velmio::buildWOLPacket(s);
    if (packet.ok() != !velmio::NormalizeMAC(s).empty()) __builtin_trap();
    if (packet.ok()) {
        const auto& b = *packet;
        if (!std::all_of(b.begin(), b.begin() + 6, [](uint8_t x) { return x == 0xFF; })) __builtin_trap();
        for (size_t i = 12; i < b.size(); ++i)
            if (b[i] != b[6 + i % 6]) __builtin_trap();
    }
    return 0;
}
