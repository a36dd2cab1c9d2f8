#include "osimage/iso_reader.hpp"

#include "platform/goformat.hpp"
#include "platform/utf8.hpp"

#include <cstring>
#include <memory>
#include <optional>

namespace velmio {

namespace {

// Directories are read in one piece; a real one holds at most a few
// thousand records, so anything past this is a damaged or hostile image.
constexpr uint32_t kMaxDirectoryBytes = 16u << 20;
// Rock Ridge continuation areas: size cap and how many areas one record may
// walk (its own plus three continuations), which also ends looping chains.
constexpr uint32_t kMaxContinuationBytes = 65536;
constexpr int kMaxRockRidgeAreas = 4;
// Continuation bytes one directory listing may read in all. Real images
// use a few hundred bytes per long name; without a budget a hostile
// directory of a few MiB could make every record read 192 KiB and keep an
// import busy for minutes. Past it, names fall back to the ISO identifier.
constexpr uint64_t kDirectoryContinuationBudget = 64u << 20;

constexpr uint8_t kFlagDirectory = 0x02;
constexpr uint8_t kFlagMultiExtent = 0x80;

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// True when a read of n bytes at off cannot be complete, so that the
// caller can fail with the end-of-image error before allocating.
bool pastEnd(const ISOByteSource& img, uint64_t off, uint64_t n) {
    uint64_t sz = img.size();
    return off > sz || n > sz - off;
}

}  // namespace

Result<isoExtent> findPrimaryVolumeRoot(const ISOByteSource& img) {
    unsigned char block[kISOBlockSize];
    for (uint64_t lba = 16; lba <= 63; ++lba) {
        Error err;
        size_t n = img.readAt(block, sizeof block, lba * kISOBlockSize, err);
        if (n < sizeof block || err) {
            if (!err) err = errEOF();
            return errorf("file ISO non valido o troncato: {}", err);
        }
        if (std::memcmp(block + 1, "CD001", 5) != 0) return Error::make("intestazione ISO9660 (CD001) non trovata");
        if (block[0] == 255) break;
        if (block[0] == 1) return isoExtent{le32(block + 158), le32(block + 166)};
    }
    return Error::make("Primary Volume Descriptor ISO9660 non trovato");
}

std::string cleanISOName(std::string_view id) {
    if (auto semi = id.find(';'); semi != std::string_view::npos) id = id.substr(0, semi);
    if (!id.empty() && id.back() == '.') id.remove_suffix(1);
    return std::string(id);
}

namespace {

std::string rockRidgeName(const ISOByteSource& img, std::string_view ownArea, uint64_t* budget) {
    std::string name;
    std::string continuation;  // storage of the current continuation area
    std::optional<std::string> next;
    std::string_view area = ownArea;
    for (int walked = 0; walked < kMaxRockRidgeAreas; ++walked) {
        next.reset();
        size_t pos = 0;
        while (area.size() >= 4 && area.size() - pos >= 4) {
            const auto* e = reinterpret_cast<const unsigned char*>(area.data() + pos);
            size_t len = e[2];
            if (len < 4 || len > area.size() - pos) break;
            if (e[0] == 'N' && e[1] == 'M' && len >= 5) {
                if ((e[4] & 0x06) == 0) name.append(area.substr(pos + 5, len - 5));
            } else if (e[0] == 'C' && e[1] == 'E' && len >= 28) {
                uint64_t off = uint64_t(le32(e + 4)) * kISOBlockSize + le32(e + 12);
                uint32_t n = le32(e + 20);
                bool affordable = !budget || *budget >= n;
                if (n >= 1 && n <= kMaxContinuationBytes && affordable && !pastEnd(img, off, n)) {
                    if (budget) *budget -= n;
                    std::string buf(n, '\0');
                    Error err;
                    if (img.readAt(buf.data(), n, off, err) == n && !err) next = std::move(buf);
                }
            }
            pos += len;
        }
        if (!next) break;
        continuation = std::move(*next);
        area = continuation;
    }
    return name;
}

}  // namespace

std::string parseRockRidgeName(const ISOByteSource& img, std::string_view area) {
    return rockRidgeName(img, area, nullptr);
}

Result<std::vector<isoEntry>> readISODirectory(const ISOByteSource& img, uint32_t lba, uint32_t size) {
    std::vector<isoEntry> out;
    if (size == 0) return out;
    uint64_t start = uint64_t(lba) * kISOBlockSize;
    if (pastEnd(img, start, size)) return errEOF();
    if (size > kMaxDirectoryBytes)
        return errorf("cartella ISO troppo grande ({} byte, al massimo {})", size, kMaxDirectoryBytes);

    std::string buf(size, '\0');
    Error err;
    size_t got = img.readAt(buf.data(), size, start, err);
    if (got < size || err) return err ? err : errEOF();

    const auto* d = reinterpret_cast<const unsigned char*>(buf.data());
    std::optional<isoEntry> chain;  // a multi-extent file still collecting its records
    uint64_t continuationBudget = kDirectoryContinuationBudget;
    size_t pos = 0;
    while (pos < size) {
        size_t rec = d[pos];
        if (rec == 0) {
            // Records never straddle a block: the rest of this one is padding.
            pos = (pos / kISOBlockSize + 1) * kISOBlockSize;
            continue;
        }
        if (rec < 34 || rec > size - pos) break;
        const unsigned char* r = d + pos;
        size_t idLen = r[32];
        if (33 + idLen > rec || (idLen == 1 && (r[33] == 0x00 || r[33] == 0x01))) {
            pos += rec;
            continue;
        }
        uint8_t flags = r[25];
        isoExtent ext{le32(r + 2), le32(r + 10)};
        if (chain) {
            chain->extents.push_back(ext);
            if (!(flags & kFlagMultiExtent)) {
                out.push_back(std::move(*chain));
                chain.reset();
            }
            pos += rec;
            continue;
        }
        isoEntry e;
        e.name = cleanISOName(std::string_view(buf).substr(pos + 33, idLen));
        size_t suStart = 33 + idLen + (idLen % 2 == 0 ? 1 : 0);
        if (suStart < rec) {
            std::string rr =
                rockRidgeName(img, std::string_view(buf).substr(pos + suStart, rec - suStart), &continuationBudget);
            if (!rr.empty()) e.name = std::move(rr);
        }
        e.isDir = (flags & kFlagDirectory) != 0;
        e.extents.push_back(ext);
        if (flags & kFlagMultiExtent) chain = std::move(e);
        else out.push_back(std::move(e));
        pos += rec;
    }
    if (chain) out.push_back(std::move(*chain));
    return out;
}

Result<isoEntry> lookupISOPath(const ISOByteSource& img, uint32_t lba, uint32_t size, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return Error::make("percorso vuoto");

    isoExtent dir{lba, size};
    for (;;) {
        size_t slash = path.find('/');
        std::string_view comp = path.substr(0, slash);
        bool last = slash == std::string_view::npos;

        auto entries = readISODirectory(img, dir.lba, dir.size);
        if (!entries) return entries.error();
        const isoEntry* match = nullptr;
        if (!comp.empty()) {
            std::string want = foldCase(comp);
            for (const auto& e : *entries) {
                if (foldCase(e.name) == want) {
                    match = &e;
                    break;
                }
            }
        }
        if (!match) return errorf("elemento {} assente", goQuote(comp));
        if (last) return *match;
        if (!match->isDir || match->extents.empty()) return errorf("{} non è una cartella", goQuote(comp));
        dir = match->extents.front();
        path.remove_prefix(slash + 1);
    }
}

uint64_t isoEntrySize(const isoEntry& entry) {
    uint64_t total = 0;
    for (const auto& x : entry.extents) total += x.size;
    return total;
}

}  // namespace velmio
