// A byte stream from the browser, cut into reads of a size taken from the
// first byte, through the WebSocket frame reader until it fails; every
// frame read is written back with the server's header and must read back
// the same. The relay's incremental parser, fed the same pieces, must
// forward the data payloads and collect the pings the frame reader finds.
// The Sec-WebSocket-Protocol and Connection checks get the input as header
// text.
#include "assist/websocket.hpp"
#include "assist/ws_frame_parser.hpp"

#include "platform/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// The whole-frame reader and the incremental parser agree on a stream.
void compareWithIncremental(std::string_view stream, std::size_t chunk) {
    std::string wantData;
    std::vector<std::string> wantPings;
    bool ended = false, tooBig = false;
    wsReader br = memoryReader(stream, stream.size(), 32 * 1024);
    for (;;) {
        auto f = readWSFrame(br);
        if (!f) {
            tooBig = f.error().text() == "frame WebSocket troppo grande";
            ended = tooBig;
            break;
        }
        if (f->opcode == kWSOpClose) {
            ended = true;
            break;
        }
        if (f->opcode <= kWSOpBinary) wantData += f->payload;
        if (f->opcode == kWSOpPing) wantPings.push_back(f->payload);
    }

    std::string copy(stream);
    wsFrameParser p;
    wsFeedResult r;
    std::string data;
    std::vector<std::string> pings;
    bool closed = false, error = false;
    for (std::size_t at = 0; at < copy.size() && !closed; at += chunk) {
        std::size_t n = std::min(chunk, copy.size() - at);
        p.feed(copy.data() + at, n, r);
        data.append(copy.data() + at, r.data);
        pings.insert(pings.end(), r.pings.begin(), r.pings.end());
        closed = r.closed;
        error = error || r.error != nullptr;
    }
    // The parser ends at a close frame's header, the reader only once its
    // payload is complete; a data frame cut short by the end of the stream
    // is forwarded as far as it came.
    if (pings != wantPings || (ended && !closed) || error != tooBig) std::abort();
    if (closed ? data != wantData : data.compare(0, wantData.size(), wantData) != 0) std::abort();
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

    compareWithIncremental(stream, chunk);

    std::string proto = pickWSProtocol(stream);
    if (!proto.empty() && (foldCase(proto) != "binary" || stream.find(proto) == std::string_view::npos)) std::abort();
    (void)headerContainsToken(stream, "upgrade");
    (void)wsAcceptValue(stream);
    return 0;
}
