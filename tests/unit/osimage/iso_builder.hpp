#pragma once
// A tiny ISO 9660 image writer for tests: it lays out exactly the bytes a
// test asks for, including malformed ones, so every reader branch can be
// reached without external tools.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace isotest {

constexpr size_t kBlock = 2048;

inline void putLE32(std::string& s, size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[pos + i] = char((v >> (8 * i)) & 0xFF);
}
inline void putBE32(std::string& s, size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[pos + i] = char((v >> (8 * (3 - i))) & 0xFF);
}
inline void putBoth32(std::string& s, size_t pos, uint32_t v) {
    putLE32(s, pos, v);
    putBE32(s, pos + 4, v);
}

// A volume descriptor block: type 1 primary, 2 supplementary, 255 terminator.
inline std::string volumeDescriptor(uint8_t type, uint32_t rootLba = 0, uint32_t rootSize = 0,
                                    std::string_view ident = "CD001") {
    std::string b(kBlock, '\0');
    b[0] = char(type);
    b.replace(1, ident.size(), ident);
    b[6] = 1;
    b[156] = 34;
    putBoth32(b, 158, rootLba);
    putBoth32(b, 166, rootSize);
    b[156 + 25] = 0x02;
    b[156 + 32] = 1;
    return b;
}

// One directory record. The system use area follows the identifier (and
// the fill byte when the identifier length is even).
inline std::string dirRecord(std::string_view id, uint32_t lba, uint32_t size, uint8_t flags = 0,
                             std::string_view systemUse = {}) {
    size_t len = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0) + systemUse.size();
    std::string r(len, '\0');
    r[0] = char(len);
    putBoth32(r, 2, lba);
    putBoth32(r, 10, size);
    r[25] = char(flags);
    r[32] = char(id.size());
    r.replace(33, id.size(), id);
    r.replace(len - systemUse.size(), systemUse.size(), systemUse);
    return r;
}

inline std::string dotRecords(uint32_t self, uint32_t parent) {
    return dirRecord(std::string_view("\0", 1), self, kBlock, 0x02) +
           dirRecord(std::string_view("\1", 1), parent, kBlock, 0x02);
}

// Rock Ridge alternate name piece (flags 0x01 continue, 0x02 ".", 0x04 "..").
inline std::string nm(std::string_view piece, uint8_t flags = 0) {
    std::string e = "NM";
    e.push_back(char(5 + piece.size()));
    e.push_back(1);
    e.push_back(char(flags));
    e += piece;
    return e;
}

// Rock Ridge continuation area pointer.
inline std::string ce(uint32_t block, uint32_t offset, uint32_t length) {
    std::string e(28, '\0');
    e[0] = 'C';
    e[1] = 'E';
    e[2] = 28;
    e[3] = 1;
    putBoth32(e, 4, block);
    putBoth32(e, 12, offset);
    putBoth32(e, 20, length);
    return e;
}

// Records laid out in blocks, never straddling one (the rest of a block is
// zero padding), as a real directory is.
inline std::string directoryData(const std::vector<std::string>& records) {
    std::string d;
    for (const auto& r : records) {
        size_t used = d.size() % kBlock;
        if (used + r.size() > kBlock) d.append(kBlock - used, '\0');
        d += r;
    }
    d.append((kBlock - d.size() % kBlock) % kBlock, '\0');
    return d;
}

class Image {
public:
    // Writes data at the start of block lba, growing the image as needed.
    Image& put(uint32_t lba, std::string_view data) { return putAt(uint64_t(lba) * kBlock, data); }
    Image& putAt(uint64_t off, std::string_view data) {
        if (bytes.size() < off + data.size()) bytes.resize(off + data.size(), '\0');
        bytes.replace(off, data.size(), data);
        return *this;
    }
    // Pads the image to a whole number of blocks.
    Image& pad() {
        bytes.append((kBlock - bytes.size() % kBlock) % kBlock, '\0');
        return *this;
    }
    std::string bytes;
};

// The usual start: primary descriptor at 16 (root at block 18 with the
// given length), terminator at 17.
inline Image standardImage(uint32_t rootSize) {
    Image img;
    img.put(16, volumeDescriptor(1, 18, rootSize)).put(17, volumeDescriptor(255));
    return img;
}

}  // namespace isotest

namespace isotest {

// A minimal bootable layout: /BOOT/VMLINUZ, /BOOT/INITRD.IMG and
// /LIVE/FILESYSTEM.SQUASHFS (plain ISO 9660 names), each holding `tag`
// followed by its own name.
inline Image bootImage(const std::string& tag) {
    Image img = standardImage(kBlock);
    img.put(18, directoryData({dotRecords(18, 18), dirRecord("BOOT", 19, kBlock, 0x02),
                               dirRecord("LIVE", 20, kBlock, 0x02)}));
    std::string k = tag + ":vmlinuz", i = tag + ":initrd", s = tag + ":squashfs";
    img.put(19, directoryData({dotRecords(19, 18), dirRecord("VMLINUZ.;1", 21, uint32_t(k.size())),
                               dirRecord("INITRD.IMG;1", 22, uint32_t(i.size()))}));
    img.put(20, directoryData({dotRecords(20, 18), dirRecord("FILESYSTEM.SQUASHFS;1", 23, uint32_t(s.size()))}));
    img.put(21, k).put(22, i).put(23, s).pad();
    return img;
}

}  // namespace isotest
