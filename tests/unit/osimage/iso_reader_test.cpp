/*
 * Tests the ISO 9660 reader on images put together in memory by isotest. They follow the way a
 * file is reached: findPrimaryVolumeRoot gives the root's block and size, readISODirectory turns
 * such an extent into entries, lookupISOPath resolves a path to one entry, and extractISOEntry
 * copies its extents to disk. parseRockRidgeName and cleanISOName, which deal with the two kinds
 * of file name, are also tested alone. Extraction runs on ISOMemory and ISOFile alike, with the
 * same results expected.
 */
#include "osimage/iso_reader.hpp"

#include "iso_builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace velmio;
using namespace isotest;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns a fresh folder and deletes it with its contents at the end of the scope, also when a failed
// ASSERT leaves the test early. A copy would delete the same folder, so keep one object per
// folder.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/osimage-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Keeps the listing order, so comparisons check the order of the entries as well as their names.
std::vector<std::string> names(const std::vector<isoEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

TEST(FindPrimaryVolumeRoot, VolumeDescriptorSequences) {
    struct Case {
        const char* what;
        Image img;
        std::string wantError;  // empty: root at block 18, 2048 bytes
    };
    Image truncated;
    // Block 16 ends at 17 * 2048 = 34816 bytes, so this image is one byte too short for its first
    // descriptor.
    truncated.bytes.assign(34815, '\0');
    Image joliet;
    // The two descriptors name different roots, 40 and 18. Getting 18 shows that the supplementary
    // one was passed over.
    joliet.put(16, volumeDescriptor(2, 40, 2048)).put(17, volumeDescriptor(1, 18, 2048)).put(18, volumeDescriptor(255));
    Image noPrimary;
    noPrimary.put(16, volumeDescriptor(2, 40, 2048)).put(17, volumeDescriptor(255));
    Image badIdent;
    // Block 16 carries a good identifier and block 17 a wrong one, so the check has to be made
    // again on later blocks and not just on the first.
    badIdent.put(16, volumeDescriptor(2, 40, 2048)).put(17, volumeDescriptor(1, 18, 2048, "CD002"));
    Image noTerminator;  // 48 boot records: the search gives up after block 63
    for (uint32_t b = 16; b <= 63; ++b) noTerminator.put(b, volumeDescriptor(0));
    // A valid primary descriptor sits one block past the limit, so the error proves that the
    // search stopped and not that there was nothing to find.
    noTerminator.put(64, volumeDescriptor(1, 18, 2048));
    Image shortAfterBoot;  // the image ends inside the descriptor sequence
    // The image is 17 blocks long, so the step to block 17 hits the end of the data.
    shortAfterBoot.put(16, volumeDescriptor(0));

    std::vector<Case> cases = {
        {"primary first", standardImage(2048), ""},
        {"truncated image", truncated, "file ISO non valido o troncato: EOF"},
        {"supplementary before primary", joliet, ""},
        {"terminator before primary", noPrimary, "Primary Volume Descriptor ISO9660 non trovato"},
        {"CD001 missing after a good block", badIdent, "intestazione ISO9660 (CD001) non trovata"},
        {"no terminator up to block 63", noTerminator, "Primary Volume Descriptor ISO9660 non trovato"},
        {"image ends in the sequence", shortAfterBoot, "file ISO non valido o troncato: EOF"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ISOMemory src(c.img.bytes);
        auto root = findPrimaryVolumeRoot(src);
        if (c.wantError.empty()) {
            ASSERT_TRUE(root.ok()) << root.error().text();
            EXPECT_EQ(root->lba, 18u);
            EXPECT_EQ(root->size, 2048u);
        } else {
            ASSERT_FALSE(root.ok());
            EXPECT_EQ(root.error().text(), c.wantError);
        }
    }
    ISOMemory src(truncated.bytes);
    // The text gets an Italian prefix, yet the error must still be recognisable as end of file by
    // its cause.
    EXPECT_TRUE(findPrimaryVolumeRoot(src).error().is(errEOF()));
}

// The name is cut at the first semicolon, then at most one trailing dot is dropped. So "A..;1"
// becomes "A.." and then "A.", while "x.y;1;2" becomes "x.y". A bare version suffix leaves an
// empty name.
TEST(CleanISOName, Identifiers) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"VMLINUZ.;1", "VMLINUZ"}, {"INITRD.IMG;1", "INITRD.IMG"}, {"A..;1", "A."}, {"README", "README"},
        {"x.y;1;2", "x.y"},        {"Mixed.Case;1", "Mixed.Case"}, {";1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanISOName(c.in), c.want) << c.in;
}

TEST(ReadISODirectory, RecordsPaddingAndEnd) {
    // Block 18: ".", "..", a plain identifier, a Rock Ridge name, a name
    // in two NM pieces, an NM for "." that carries no name, then padding.
    // Block 19: one more record, then a record length of 33 that ends
    // the walk before a record that must not be listed.
    std::string b18 = dotRecords(18, 18) + dirRecord("VMLINUZ.;1", 30, 10) +
                      dirRecord("INITRD.IMG;1", 31, 20, 0, nm("initrd.img")) +
                      dirRecord("FILESYST.SQU;1", 32, 30, 0, nm("filesys", 0x01) + nm("tem.squashfs")) +
                      dirRecord("DOTNAME;1", 33, 0, 0, nm("ignored", 0x02)) +
                      dirRecord("BOOT", 40, 2048, 0x02);
    std::string tooShort(33, '\0');
    // The fixed part of a record takes 33 bytes and the identifier at least one more, so 34 is the
    // smallest length a real record can have.
    tooShort[0] = 33;
    std::string b19 = dirRecord("NEXT.TXT;1", 34, 5) + tooShort + dirRecord("HIDDEN;1", 35, 5);
    Image img = standardImage(2 * kBlock);
    // b18 is not padded by hand: writing block 19 fills the gap with zeros. A zero length byte
    // there must send the walk on to the next block and not end it.
    img.put(18, b18).put(19, b19).put(40, directoryData({dotRecords(40, 18)})).pad();

    ISOMemory src(img.bytes);
    auto entries = readISODirectory(src, 18, 2 * kBlock);
    ASSERT_TRUE(entries.ok()) << entries.error().text();
    // The dot records are left out, and DOTNAME keeps its ISO identifier because its NM entry
    // yields no name.
    EXPECT_EQ(names(*entries), (std::vector<std::string>{"VMLINUZ", "initrd.img", "filesystem.squashfs", "DOTNAME",
                                                         "BOOT", "NEXT.TXT"}));
    EXPECT_FALSE((*entries)[0].isDir);
    EXPECT_TRUE((*entries)[4].isDir);
    EXPECT_EQ((*entries)[1].extents, (std::vector<isoExtent>{{31, 20}}));

    // A record running past the directory's length ends the walk too.
    auto clipped = readISODirectory(src, 18, uint32_t(dotRecords(18, 18).size() + 20));
    ASSERT_TRUE(clipped.ok());
    EXPECT_TRUE(clipped->empty());
}

TEST(ReadISODirectory, IdentifierThatDoesNotFitIsSkipped) {
    std::string bad = dirRecord("BAD;1", 30, 1);
    // Byte 0 still holds the true record length, 38, which is what lets the walk step over this
    // record and reach GOOD.
    bad[32] = 100;  // claims an identifier far longer than the record
    Image img = standardImage(kBlock);
    img.put(18, directoryData({bad, dirRecord("GOOD;1", 31, 1)}));
    ISOMemory src(img.bytes);
    auto entries = readISODirectory(src, 18, kBlock);
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(names(*entries), (std::vector<std::string>{"GOOD"}));
}

TEST(ReadISODirectory, DirectoryPastEndOfImage) {
    // The directory claims blocks 18 to 21 but the image stops after 18. The missing blocks must
    // give an error, not a shorter list.
    Image img = standardImage(4 * kBlock);
    img.put(18, directoryData({dotRecords(18, 18)}));
    ISOMemory src(img.bytes);
    auto entries = readISODirectory(src, 18, 4 * kBlock);
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().text(), "EOF");
}

TEST(ParseRockRidgeName, ContinuationAreas) {
    // Block 20 holds continuation areas at various offsets.
    Image img = standardImage(kBlock);
    std::string tail = nm("tem.squashfs");
    img.put(20, tail);
    std::string loop = nm("ab") + ce(21, 0, 0);
    // The NM entry takes 7 bytes and a CE entry 28, so loop is 35 bytes here and 63 once this one
    // is added. That is the length it states, so following it reads the same area again. The first
    // CE has length 0 and is ignored.
    loop += ce(21, 0, uint32_t(loop.size() + 28));  // points back at itself
    img.put(21, loop);
    // Writes no data but grows the image to the start of block 22, which makes block 21 complete.
    img.put(22, "");
    img.pad();
    ISOMemory src(img.bytes);

    // In the looping case the area passed in counts as the first of the four and holds just a
    // pointer. The other three are reads of block 21, each adding "ab", hence "ababab". An entry
    // length below 4 cannot even cover the entry's own header, so parsing stops there. An NM of
    // exactly 4 has no flags byte, but its length is usable and it is stepped over.
    struct Case {
        const char* what;
        std::string area, want;
    } cases[] = {
        {"name split by a continuation", nm("filesys", 0x01) + ce(20, 0, uint32_t(tail.size())), "filesystem.squashfs"},
        {"length 0 ignored", nm("filesys") + ce(20, 0, 0), "filesys"},
        {"length 65537 ignored", nm("filesys") + ce(20, 0, 65537), "filesys"},
        {"unreadable area ignored", nm("filesys") + ce(5000, 0, 100), "filesys"},
        {"looping chain stops after four areas", ce(21, 0, uint32_t(loop.size())), "ababab"},
        {"parent-directory bit carries no name", nm("x", 0x04), ""},
        {"entry longer than the area", nm("abc").substr(0, 6), ""},
        {"entry length below 4 stops", std::string("NM\x02\x01", 4) + nm("abc"), ""},
        {"short NM stepped over", std::string("NM\x04\x01", 4) + nm("ok"), "ok"},
        {"other signatures stepped over", std::string("PX\x08\x01\0\0\0\0", 8) + nm("ok"), "ok"},
        {"area under 4 bytes", "NM\x05", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRockRidgeName(src, c.area), c.want) << c.what;
}

namespace {

// Root (block 18): BOOT/ (block 19), FILE, Dup and DUP, ÜBER.TXT (Rock
// Ridge) and a three-record multi-extent BIG.BIN. BOOT holds INITRD.IMG
// with the Rock Ridge name initrd.img and VMLINUZ.
struct LookupImage {
    LookupImage() {
        // The UTF-8 bytes of a capital U umlaut. They stay apart from "ber" because a hex escape
        // takes in as many hex digits as follow, and b and e are hex digits.
        std::string capitalUUmlaut = "\xC3\x9C";
        img = standardImage(kBlock);
        // Flag 0x80 means that the next record continues the same file. BIG.BIN therefore takes in
        // the two records after it, and their own names, IGNORED and ALSO, are dropped. ALSO has
        // the flag clear and closes the chain.
        img.put(18, directoryData({dotRecords(18, 18), dirRecord("BOOT", 19, kBlock, 0x02),
                                   dirRecord("FILE;1", 30, 4), dirRecord("DUP;1", 31, 1, 0, nm("Dup")),
                                   dirRecord("DUP;1", 32, 1), dirRecord("UBER.TXT;1", 33, 1, 0, nm(capitalUUmlaut + "ber.txt")),
                                   dirRecord("BIG.BIN;1", 40, 3000, 0x80), dirRecord("IGNORED;1", 42, 100, 0x80),
                                   dirRecord("ALSO;1", 43, 5000, 0x00), dirRecord("EMPTYDIR", 0, 0, 0x02),
                                   dirRecord("CUT.BIN;1", 46, 3 * kBlock)}));
        img.put(19, directoryData({dotRecords(19, 18), dirRecord("INITRD.IMG;1", 34, 6, 0, nm("initrd.img")),
                                   dirRecord("VMLINUZ.;1", 35, 7)}));
        img.put(34, "initrd").put(35, "vmlinuz");
        big1.assign(3000, 'a');
        big2.assign(100, 'b');
        big3.assign(5000, 'c');
        // Puts a digit at each seventh byte, a pattern that repeats every 70 bytes. As 2048 is not
        // a multiple of 70, a block copied twice or from the wrong place would change the result.
        for (size_t i = 0; i < big3.size(); i += 7) big3[i] = char('0' + i % 10);
        // The pieces take blocks 40 to 41, 42, and 43 to 45, so CUT.BIN can start at 46. It must
        // remain the last data, and the image must not be padded, or the file would no longer be
        // cut short.
        img.put(40, big1).put(42, big2).put(43, big3);
        img.put(46, std::string(kBlock + 100, 'z'));  // the image ends 100 bytes into CUT.BIN's second block
    }
    Image img;
    std::string big1, big2, big3;
};

}  // namespace

TEST(LookupISOPath, Paths) {
    LookupImage li;
    ISOMemory src(li.img.bytes);
    // Names match without regard to case, also for the umlaut, which the path gives in lower case
    // and the directory in upper case. When two entries match, as with "dup", the first one listed
    // wins: 31, not 32. A slash at either end is ignored, but a doubled one inside the path asks
    // for an empty name and fails.
    struct Case {
        std::string path;
        std::string wantError;  // empty: found
        uint32_t wantLba = 0;
    } cases[] = {
        {"/BOOT/INITRD.IMG", "", 34},
        {"boot/initrd.img", "", 34},
        {"/boot/initrd.img/", "", 34},
        {"/boot/vmlinuz", "", 35},
        {"/boot", "", 19},
        {"dup", "", 31},
        {"/\xC3\xBC" "BER.TXT", "", 33},
        {"file/vmlinuz", "\"file\" non è una cartella"},
        {"emptydir/x", "elemento \"x\" assente"},  // a directory of length 0 lists nothing
        {"/boot//vmlinuz", "elemento \"\" assente"},
        {"/boot/nothing", "elemento \"nothing\" assente"},
        {"/", "percorso vuoto"},
        {"", "percorso vuoto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto e = lookupISOPath(src, 18, kBlock, c.path);
        if (c.wantError.empty()) {
            ASSERT_TRUE(e.ok()) << e.error().text();
            ASSERT_FALSE(e->extents.empty());
            // Comparing the first block is enough to identify the entry, since the records in this
            // image start at different blocks.
            EXPECT_EQ(e->extents[0].lba, c.wantLba);
        } else {
            ASSERT_FALSE(e.ok());
            EXPECT_EQ(e.error().text(), c.wantError);
        }
    }
}

TEST(ExtractISOEntry, MultiExtentAndTruncatedFromMemoryAndFile) {
    LookupImage li;
    TempDir tmp;
    std::string isoPath = tmp.file("image.iso");
    {
        // The braces close the stream, so the whole image is on disk before ISOFile opens it.
        std::ofstream out(isoPath, std::ios::binary);
        out << li.img.bytes;
    }
    ISOMemory mem(li.img.bytes);
    ISOFile file;
    // open returns an Error that tests true on failure, so ASSERT_FALSE here means that it
    // succeeded. The extraction calls below work the same way.
    ASSERT_FALSE(file.open(isoPath));
    const ISOByteSource* sources[] = {&mem, &file};
    for (const ISOByteSource* src : sources) {
        SCOPED_TRACE(src == &mem ? "memory" : "file");
        auto big = lookupISOPath(*src, 18, kBlock, "big.bin");
        ASSERT_TRUE(big.ok());
        EXPECT_EQ(big->name, "BIG.BIN");
        // Three records become one entry, under the first one's name and with the extents in
        // directory order.
        EXPECT_EQ(big->extents, (std::vector<isoExtent>{{40, 3000}, {42, 100}, {43, 5000}}));
        std::string dest = tmp.file("big.out");
        uint64_t lastProgress = 0;
        ASSERT_FALSE(extractISOEntry(*src, *big, dest, [&](uint64_t d) { lastProgress = d; }));
        EXPECT_EQ(readFile(dest), li.big1 + li.big2 + li.big3);
        // Progress is a running total over the extents and not a count per piece: 3000 + 100 +
        // 5000 = 8100.
        EXPECT_EQ(lastProgress, 8100u);
        // Entries listed after the chain are still found.
        EXPECT_TRUE(lookupISOPath(*src, 18, kBlock, "emptydir").ok());

        auto cut = lookupISOPath(*src, 18, kBlock, "cut.bin");
        ASSERT_TRUE(cut.ok());
        std::string cutDest = tmp.file("cut.out");
        Error err = extractISOEntry(*src, *cut, cutDest);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text(), "EOF");
        // The entry claims 6144 bytes but the image holds 2148 of them. Those are still written
        // before the error comes back, so a caller must not take an existing output file as a sign
        // of success.
        EXPECT_EQ(readFile(cutDest), std::string(kBlock + 100, 'z'));

        // An extent of length 0 has nothing to read, and extracting it must succeed with an empty
        // file.
        isoEntry empty{"EMPTY", false, {{0, 0}}};
        ASSERT_FALSE(extractISOEntry(*src, empty, tmp.file("empty.out")));
        EXPECT_EQ(readFile(tmp.file("empty.out")), "");
    }
    // The extent itself is readable, so the error can only come from the destination: missing
    // parent folders are not created.
    Error err = extractISOEntry(mem, isoEntry{"X", false, {{34, 6}}}, tmp.file("missing/dir/x"));
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("no such file or directory"), std::string::npos) << err.text();
}

TEST(ReadISODirectory, ChainOpenAtEndKeepsGatheredExtents) {
    Image img = standardImage(kBlock);
    // Both records say that more follows, but the directory ends there. The file is still listed,
    // with the two extents found so far.
    img.put(18, directoryData({dirRecord("PART;1", 30, 10, 0x80), dirRecord("PART;1", 31, 20, 0x80)}));
    ISOMemory src(img.bytes);
    auto entries = readISODirectory(src, 18, kBlock);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].extents, (std::vector<isoExtent>{{30, 10}, {31, 20}}));
}

TEST(ReadISODirectory, ContinuationReadsAreBudgetedPerDirectory) {
    // Every record follows three 64 KiB continuation areas (a chain that
    // points at itself). 400 records would read 75 MiB; past the budget the
    // records keep their ISO names, so a hostile directory stays cheap.
    constexpr uint32_t kArea = 65536;
    constexpr uint32_t kAreaBlock = 100;
    std::string area = nm("rr") + ce(kAreaBlock, 0, kArea);
    // The zeros after the two entries read as an entry of length 0, which ends the parsing of the
    // area.
    area.resize(kArea, '\0');
    std::vector<std::string> records;
    for (int i = 0; i < 400; ++i) records.push_back(dirRecord("F" + std::to_string(i) + ";1", 30, 1, 0, ce(kAreaBlock, 0, kArea)));
    std::string dir = directoryData(records);
    Image img = standardImage(uint32_t(dir.size()));
    // With 66 to 68 bytes per record the directory fills 14 blocks, 18 to 31, well clear of the
    // area at block 100.
    img.put(18, dir).put(kAreaBlock, area);
    ISOMemory src(img.bytes);

    auto entries = readISODirectory(src, 18, uint32_t(dir.size()));
    ASSERT_TRUE(entries.ok());
    // Running out of budget costs the later records their Rock Ridge names, not their place in the
    // listing.
    ASSERT_EQ(entries->size(), 400u);
    // The record's own area is the first of four and the other three each add "rr". This name is
    // resolved while budget remains, whereas the last record comes too late and falls back to
    // F399.
    EXPECT_EQ((*entries)[0].name, "rrrrrr");
    EXPECT_EQ((*entries)[399].name, "F399");
    // The exported parser has no directory budget.
    EXPECT_EQ(parseRockRidgeName(src, ce(kAreaBlock, 0, kArea)), "rrrrrr");
}
