#include "osimage/preconf_slot.hpp"

#include "platform/fs.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmio {

namespace {

constexpr size_t kReadChunk = 1 << 20;
// A marker cut by the end of one read is completed by the next one.
constexpr size_t kOverlap = kPreconfSlotMarker.size() - 1;

// Fills buf with up to n bytes; eof is set when the file ended first.
Result<size_t> readFull(platform::File& f, char* buf, size_t n, bool& eof) {
    size_t got = 0;
    eof = false;
    while (got < n) {
        auto r = f.read(buf + got, n - got);
        if (!r) return r.error();
        if (*r == 0) {
            eof = true;
            break;
        }
        got += *r;
    }
    return got;
}

}  // namespace

Result<int64_t> FindPreconfSlotOffset(const std::string& path) {
    auto f = platform::openForRead(path);
    if (!f) return f.error();
    auto info = f->info();
    if (!info) return info.error();
    const int64_t size = int64_t(info->size);

    std::vector<char> buf(kReadChunk + kOverlap);
    int64_t readBefore = 0;  // bytes of the file read before the current read
    size_t held = 0;         // bytes kept at the front from the previous read
    for (;;) {
        bool eof = false;
        auto n = readFull(*f, buf.data() + held, kReadChunk, eof);
        if (!n) return n.error();
        const size_t filled = held + *n;
        if (filled >= kPreconfSlotMarker.size()) {
            const size_t hit = std::string_view(buf.data(), filled).find(kPreconfSlotMarker);
            if (hit != std::string_view::npos) {
                const int64_t off = readBefore - int64_t(held) + int64_t(hit);
                // A later marker in this buffer would end even further out.
                if (off + kPreconfSlotSize <= size) return off;
            }
        }
        if (eof) return Error::make("slot preconfigurazione USB non trovato nella ISO (carica una ISO Velmio recente)");
        const size_t keep = std::min(filled, kOverlap);
        std::memmove(buf.data(), buf.data() + filled - keep, keep);
        held = keep;
        readBefore += int64_t(*n);
    }
}

Result<std::string> buildPreconfSlot(std::string_view confText) {
    std::string text(kPreconfSlotMarker);
    text.reserve(kPreconfSlotMarker.size() + confText.size() + 1);
    for (size_t i = 0; i < confText.size(); ++i) {
        if (confText[i] == '\r' && i + 1 < confText.size() && confText[i + 1] == '\n') continue;
        text.push_back(confText[i]);
    }
    if (text.back() != '\n') text.push_back('\n');
    if (int64_t(text.size()) > kPreconfSlotSize - 1)
        return errorf("configurazione troppo grande per lo slot ISO ({} > {} byte)", text.size(), kPreconfSlotSize - 1);
    std::string slot(size_t(kPreconfSlotSize), ' ');
    slot.replace(0, text.size(), text);
    slot.back() = '\n';
    return slot;
}

Error StreamPreconfiguredISO(const std::string& path, int64_t slotOffset, std::string_view confText,
                             http::ResponseWriter& out) {
    auto slot = buildPreconfSlot(confText);
    if (!slot) return slot.error();
    if (slotOffset < 0) return errorf("offset dello slot ISO non valido ({})", slotOffset);

    auto f = platform::openForRead(path);
    if (!f) return f.error();
    auto info = f->info();
    if (!info) return info.error();
    const int64_t size = int64_t(info->size);

    // A file that shrank since its slot was found would otherwise give a
    // reply that ends short without an error.
    if (size < slotOffset + kPreconfSlotSize) return Error::make("read: fine del file inattesa");
    if (slotOffset > 0) {
        if (Error e = out.writeFile(f->native(), 0, uint64_t(slotOffset))) return e;
    }
    if (Error e = out.write(*slot)) return e;
    const int64_t restFrom = slotOffset + kPreconfSlotSize;
    if (size > restFrom) {
        if (Error e = out.writeFile(f->native(), uint64_t(restFrom), uint64_t(size - restFrom))) return e;
    }
    return {};
}

}  // namespace velmio
