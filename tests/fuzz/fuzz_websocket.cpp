// A byte stream from the browser, cut into reads of a size taken from the
// first byte, through the WebSocket frame reader until it fails; every
// frame read is written back with the server's header and must read back
// the same. The Sec-WebSocket-Protocol and Connection checks get the input
// as header text.
#include "assist/websocket.hpp"

#include "platform/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace velmio;

namespace {

wsReader memoryReader(std::string_view data, std::size_t chunk, std::size_t bufferSize) {
    auto pos = std::make_shared<std::size_t>(0);
    return wsReader(
        [data, chunk, pos](char* buf, std::size_t n) -> Result<std::size_t> {
            std::size_t k = std::min({n, chunk, data.size() - *pos});
            std::memcpy(buf, data.data() + *pos, k);
            *pos += k;
            return k;
        },
        bufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::size_t chunk = 1 + data[0] % 64;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    wsReader br = memoryReader(stream, chunk, 16 + data[0] % 100);
    for (int frames = 0; frames < 1000; ++frames) {
        auto f = readWSFrame(br);
        if (!f) break;
        if (f->opcode > 0x0F || f->payload.size() > kMaxWSFramePayload) std::abort();
        std::string again = wsFrameHeader(f->opcode, f->payload.size()) + f->payload;
        wsReader back = memoryReader(again, again.size(), 32 * 1024);
        auto g = readWSFrame(back);
        if (!g || g->opcode != f->opcode || g->payload != f->payload) std::abort();
    }

    std::string proto = pickWSProtocol(stream);
    if (!proto.empty() && (foldCase(proto) != "binary" || stream.find(proto) == std::string_view::npos)) std::abort();
    (void)headerContainsToken(stream, "upgrade");
    (void)wsAcceptValue(stream);
    return 0;
}
