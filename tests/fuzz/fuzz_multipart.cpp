// Multipart reading over arbitrary input: the first byte picks the piece
// size of the source and of the reads, the rest is the body.
#include "platform/multipart.hpp"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 17;
    size_t readSize = 1 + (data[0] >> 4) * 3;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t pos = 0;
    velmio::http::MultipartReader mr(
        [&](char* buf, size_t n) -> velmio::Result<size_t> {
            size_t k = std::min({n, piece, body.size() - pos});
            std::memcpy(buf, body.data() + pos, k);
            pos += k;
            return k;
        },
        "XyZ");
    char buf[64];
    for (int parts = 0; parts < 10000; ++parts) {
        auto more = mr.next();
        if (!more || !*more) break;
        for (;;) {
            auto n = mr.read(buf, readSize);
            if (!n || *n == 0) break;
            if (*n > readSize) __builtin_trap();
        }
    }
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    velmio::http::parseMediaType(body, type, params);
    return 0;
}
