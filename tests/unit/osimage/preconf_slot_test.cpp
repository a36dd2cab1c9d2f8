/*
 * Exercises the configuration slot of an ISO image from the byte search up to the HTTP download.
 * The lower tests look for the marker, build the 16384-byte slot text and stream an image with
 * only those bytes replaced. The upper tests put a real store and controller on a temporary
 * directory, drop images into its isos folder and ask which one is chosen, whether its slot offset
 * comes from the cache and what the handler replies. Images are sparse where only positions matter
 * and pseudo-random where copied bytes are compared. Exact offsets, sizes and file times carry
 * most of the cases, so changing one number can change what a case proves.
 */
#include "osimage/preconf_slot.hpp"

#include "app/controller.hpp"
#include "assist/assistance.hpp"
#include "osimage/os_image.hpp"
#include "store/store.hpp"

#include "../file_attrs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

using namespace velmio;
namespace fs = std::filesystem;

namespace {

constexpr int64_t MiB = 1 << 20;
const std::string kMarker(kPreconfSlotMarker);
// Compared in full, so that a search that ran to the end without a match can be told from an open
// or read error.
const std::string kNotFound = "slot preconfigurazione USB non trovato nella ISO (carica una ISO Velmio recente)";

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run. The cast
// keeps the low 8 bits of each number, which makes zeros, line feeds and bytes above 127 all turn
// up in the image.
std::string pseudoRandom(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeAll(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A sparse file of the given size with bytes written at the given offsets.
void writeSparse(const fs::path& p, int64_t size, const std::vector<std::pair<int64_t, std::string>>& pieces) {
    // Truncating first drops the bytes of an earlier image under the same name; growing the file
    // afterwards leaves a hole that reads as zeros. Tests that reuse one path depend on this to
    // lose the old marker.
    writeAll(p, "");
    fs::resize_file(p, std::uintmax_t(size));
    // Opening with both in and out keeps the size just set, where out alone would cut the file
    // back to nothing.
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [off, bytes] : pieces) {
        f.seekp(off);
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }
    // A fatal assertion in a helper leaves only the helper, and it compiles only because the
    // function returns void.
    ASSERT_TRUE(f.good()) << p;
}

void setTime(const fs::path& p, time_t sec) { testfiles::setModTime(p, sec); }

// Gives each test its own directory. The aliases below it let one fixture serve two suites, since
// the name passed to TEST_F becomes the suite name.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/velmio-preconf-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

using PreconfSlotSearch = TempDir;
using PreconfStream = TempDir;

}  // namespace

// A hit needs the whole marker and room for a full slot behind it. In the 20000-byte file the last
// usable offset is 20000 - 16384 = 3616, so a marker at 5000 is refused. The marker is 24 bytes
// long: starting at MiB - 23, its first 23 bytes end the first MiB and its line feed is byte 0 of
// the second, so a search that forgets the tail of the previous read misses it.
TEST_F(PreconfSlotSearch, MarkerPositions) {
    const struct {
        const char* what;
        int64_t size;
        std::vector<std::pair<int64_t, std::string>> pieces;
        int64_t want;  // -1: not found
    } cases[] = {
        {"at offset 0, slot exactly the file", kPreconfSlotSize, {{0, kMarker}}, 0},
        {"straddles the first 1 MiB read", 3 * MiB, {{MiB - 10, kMarker}}, MiB - 10},
        {"last byte in the second read", 3 * MiB, {{MiB - 23, kMarker}}, MiB - 23},
        {"first byte of the second read", 3 * MiB, {{MiB, kMarker}}, MiB},
        {"straddles the second boundary", 3 * MiB, {{2 * MiB - 1, kMarker}}, 2 * MiB - 1},
        {"slot ends at the end of the file", 2 * MiB, {{2 * MiB - kPreconfSlotSize, kMarker}}, 2 * MiB - kPreconfSlotSize},
        {"within the last 16,383 bytes", 2 * MiB, {{2 * MiB - kPreconfSlotSize + 1, kMarker}}, -1},
        {"too late, in a small file", 20000, {{5000, kMarker}}, -1},
        {"first usable of two", 3 * MiB, {{100, "#VELMIO_PRECONF_SLOT_V2\n"}, {MiB + 5, kMarker}, {2 * MiB, kMarker}}, MiB + 5},
        {"marker without its line feed", MiB, {{4096, kMarker.substr(0, 23) + "\r\n"}}, -1},
        {"no marker", 2 * MiB + 7, {}, -1},
        {"empty file", 0, {}, -1},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / "image.iso";
        writeSparse(p, c.size, c.pieces);
        auto off = FindPreconfSlotOffset(p.string());
        if (c.want >= 0) {
            // The streamed parts run only when the assertion fails, so the error is read only if
            // there is one; the same holds for the offset printed in the other branch.
            ASSERT_TRUE(off.ok()) << c.what << ": " << off.error().text();
            EXPECT_EQ(*off, c.want) << c.what;
        } else {
            ASSERT_FALSE(off.ok()) << c.what << ": found at " << *off;
            EXPECT_EQ(off.error().text(), kNotFound) << c.what;
        }
    }

    auto missing = FindPreconfSlotOffset((dir / "absent.iso").string());
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 can match only at the start, which makes it a prefix test. The rest of
    // the message is left open.
    EXPECT_EQ(missing.error().text().rfind("open ", 0), 0u) << missing.error().text();
    // A directory opens but cannot be read: the read error comes back as it is.
    auto folder = FindPreconfSlotOffset(dir.string());
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().text(), kNotFound);
}

TEST(PreconfSlotText, LineEndsAndLimits) {
    // Marker and text may fill 16383 bytes, since the last byte of the slot is its closing line
    // feed. This string is 16383 - 24 = 16359 bytes, which would fit alone but not with the line
    // feed added to an unfinished last line: 24 + 16359 + 1 = 16384. One byte less is the longest
    // that passes.
    const std::string fits(size_t(kPreconfSlotSize - 1) - kMarker.size(), 'x');
    // Only the pair CR LF turns into LF; a lone CR stays, even at the very end, and then still
    // gets a line feed after it. Empty input stays empty and gains no line.
    const struct {
        std::string conf;
        std::string wantText;  // marker + this, then spaces; "" with wantErr
        std::string wantErr;
    } cases[] = {
        {"a = 1\r\nb = 2\r\n", "a = 1\nb = 2\n", ""},
        {"a = 1\r\nb = 2", "a = 1\nb = 2\n", ""},
        {"cr\ralone\r", "cr\ralone\r\n", ""},
        {"", "", ""},
        {"\r\n", "\n", ""},
        {fits.substr(1) + "\r\n", fits.substr(1) + "\n", ""},
        {fits.substr(1), fits.substr(1) + "\n", ""},
        {fits, "", "configurazione troppo grande per lo slot ISO (16384 > 16383 byte)"},
        {fits + "\r\n", "", "configurazione troppo grande per lo slot ISO (16384 > 16383 byte)"},
    };
    for (const auto& c : cases) {
        auto slot = buildPreconfSlot(c.conf);
        const std::string label = c.conf.substr(0, 20);
        if (!c.wantErr.empty()) {
            ASSERT_FALSE(slot.ok()) << label;
            EXPECT_EQ(slot.error().text(), c.wantErr);
            // A refused configuration has no slot value to look at, so the checks below must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(slot.ok()) << label << ": " << slot.error().text();
        ASSERT_EQ(slot->size(), size_t(kPreconfSlotSize)) << label;
        const std::string text = kMarker + c.wantText;
        EXPECT_EQ(slot->substr(0, text.size()), text) << label;
        // Everything between the text and the closing byte has to be spaces. For the longest text
        // the length is 16384 - 16383 - 1 = 0, and searching an empty string also returns npos, so
        // that row passes.
        const std::string pad = slot->substr(text.size(), slot->size() - text.size() - 1);
        EXPECT_EQ(pad.find_first_not_of(' '), std::string::npos) << label;
        EXPECT_EQ(slot->back(), '\n') << label;
    }
    // 16,383 bytes of slot text: the closing line feed follows directly.
    auto full = buildPreconfSlot(fits.substr(1));
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->substr(size_t(kPreconfSlotSize) - 4), "xx\n\n");
}

TEST_F(PreconfStream, OutputIsTheImageWithTheSlotReplaced) {
    const std::string conf = "[kiosk]\r\nlanguage = de\r\n";
    const auto slot = buildPreconfSlot(conf);
    ASSERT_TRUE(slot.ok());
    // Covers a slot with nothing before it, one at an odd offset, one beyond the first MiB and one
    // with nothing after it. The offset doubles as the seed, so each round has a different image.
    for (int64_t off : {int64_t(0), int64_t(1), int64_t(MiB + 3), int64_t(3 * MiB - kPreconfSlotSize)}) {
        std::string image = pseudoRandom(size_t(3 * MiB), unsigned(off));
        image.replace(size_t(off), kMarker.size(), kMarker);
        const fs::path p = dir / "source.iso";
        writeAll(p, image);
        // Makes sure the random bytes hold no earlier usable marker, because the streaming call
        // below trusts the offset it is given.
        ASSERT_EQ(*FindPreconfSlotOffset(p.string()), off);

        http::ResponseRecorder w;
        // An Error converts to true when something failed, so ASSERT_FALSE here means success.
        ASSERT_FALSE(StreamPreconfiguredISO(p.string(), off, conf, w)) << off;
        ASSERT_EQ(w.body.size(), image.size()) << off;
        EXPECT_TRUE(w.body.compare(0, size_t(off), image, 0, size_t(off)) == 0) << off;
        EXPECT_TRUE(w.body.compare(size_t(off), size_t(kPreconfSlotSize), *slot) == 0) << off;
        const size_t rest = size_t(off + kPreconfSlotSize);
        // In the last round rest equals the image size. compare accepts a position equal to the
        // length and then sees two empty ranges.
        EXPECT_TRUE(w.body.compare(rest, std::string::npos, image, rest) == 0) << off;
        EXPECT_EQ(readAll(p), image) << "the source must not change";
        // The written slot is a slot again.
        const fs::path again = dir / "again.iso";
        writeAll(again, w.body);
        EXPECT_EQ(*FindPreconfSlotOffset(again.string()), off);
    }
}

TEST_F(PreconfStream, Failures) {
    const fs::path p = dir / "source.iso";
    writeAll(p, kMarker + std::string(40000, 'z'));

    // Too large: nothing at all is written.
    http::ResponseRecorder big;
    Error e = StreamPreconfiguredISO(p.string(), 0, std::string(20000, 'k'), big);
    // 24 marker bytes, 20000 of configuration and the added line feed make 20025.
    EXPECT_EQ(e.text(), "configurazione troppo grande per lo slot ISO (20025 > 16383 byte)");
    // A code of 0 shows that no status was recorded either, so a caller could still send an error
    // reply.
    EXPECT_EQ(big.code, 0);
    EXPECT_TRUE(big.body.empty());

    http::ResponseRecorder missing;
    e = StreamPreconfiguredISO((dir / "gone.iso").string(), 0, "a = 1\n", missing);
    EXPECT_EQ(e.text().rfind("open ", 0), 0u) << e.text();
    EXPECT_TRUE(missing.body.empty());

    // The file shrank since its slot was found: an error, not a short
    // reply that looks complete.
    http::ResponseRecorder shrunk;
    // The file has 24 + 40000 = 40024 bytes, so only 10024 remain after offset 30000 where the
    // slot needs 16384.
    e = StreamPreconfiguredISO(p.string(), 30000, "a = 1\n", shrunk);
    EXPECT_TRUE(e) << "a slot past the end of the file must fail";
    EXPECT_TRUE(shrunk.body.empty());
}

// ---------------------------------------------------------------------------
// The controller's choice of image, its cache and the download route.

namespace {

class PreconfExport : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        auto s = Store::NewStore(dir.string());
        ASSERT_TRUE(s.ok()) << s.error().text();
        store = *s;
        // The isos folder is not made by the fixture. The helpers write into it directly and a
        // file stream creates no directories, so it has to exist once the store and controller are
        // built.
        ctl = AppController::NewAppController(store, "2612210900");
        isos = dir / "isos";
    }
    void TearDown() override {
        // The controller goes before the store it was given, and both go before the directory that
        // holds their files is deleted.
        ctl.reset();
        store.reset();
        TempDir::TearDown();
    }

    // An image of size bytes with the marker at slotAt (none when negative).
    fs::path addISO(const std::string& name, int64_t size, int64_t slotAt, time_t mtime) {
        const fs::path p = isos / name;
        // Pieces are written in order, so with slotAt 0 the marker overwrites these first five
        // bytes.
        std::vector<std::pair<int64_t, std::string>> pieces = {{0, "CD001"}};
        if (slotAt >= 0) pieces.push_back({slotAt, kMarker});
        writeSparse(p, size, pieces);
        // Has to follow the write, which would otherwise leave the current time on the file.
        setTime(p, mtime);
        return p;
    }
    http::ResponseRecorder get(const std::string& query) {
        http::Request r;
        r.method = "GET";
        r.rawQuery = query;
        http::ResponseRecorder w;
        // Calls the handler directly, without a socket or routing; the query is passed still
        // encoded.
        ctl->osImage().handleExportUSBISO(r, w);
        return w;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : store->GetEvents()) out.push_back(e.Level + " " + e.Message);
        return out;
    }

    std::shared_ptr<Store> store;
    std::shared_ptr<AppController> ctl;
    fs::path isos;
};

}  // namespace

TEST_F(PreconfExport, CandidateChoice) {
    auto r = ctl->osImage().resolveActivePreconfISO();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.slotOffset, -1);

    // active.iso too small to qualify, a staging upload and a folder that
    // are newer: the newest real image wins, whatever its letter case.
    addISO("active.iso", kPreconfSlotSize, 0, 1'700'000'900);
    addISO("upload_staging.iso", 100000, 0, 1'700'000'800);
    fs::create_directory(isos / "folder.iso");
    setTime(isos / "folder.iso", 1'700'000'800);
    addISO("notes.txt", 100000, 0, 1'700'000'800);
    addISO("old.iso", 100000, 2048, 1'700'000'100);
    addISO("New.ISO", kPreconfSlotSize + 1, 0, 1'700'000'500);
    r = ctl->osImage().resolveActivePreconfISO();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.path, (isos / "New.ISO").generic_string());
    EXPECT_EQ(r.slotOffset, 0);
    EXPECT_EQ(r.size, kPreconfSlotSize + 1);

    // Equal times: the first in name order; a chosen image without a slot
    // is not ready (no fallback to the next one).
    addISO("A.iso", 100000, -1, 1'700'000'500);
    r = ctl->osImage().resolveActivePreconfISO();
    EXPECT_EQ(r.path, (isos / "A.iso").generic_string());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.slotOffset, -1);
    EXPECT_EQ(r.size, 100000);

    // A usable active.iso wins even when older than the rest.
    addISO("active.iso", 200000, 4096, 1'600'000'000);
    r = ctl->osImage().resolveActivePreconfISO();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.path, (isos / "active.iso").generic_string());
    EXPECT_EQ(r.slotOffset, 4096);

    // Only the staging upload: nothing.
    for (const char* n : {"active.iso", "A.iso", "New.ISO", "old.iso"}) fs::remove(isos / n);
    EXPECT_FALSE(ctl->osImage().resolveActivePreconfISO().ok);
}

TEST_F(PreconfExport, CacheIsKeptUntilTheFileChanges) {
    const fs::path p = addISO("active.iso", 2 * MiB, MiB, 1'700'000'000);
    auto r = ctl->osImage().resolveActivePreconfISO();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.slotOffset, MiB);

    // Same path, time and size: the file is not read again, so wiping its
    // marker behind the cache's back goes unnoticed.
    writeSparse(p, 2 * MiB, {});
    // Rewriting moved the modification time, so it is put back; otherwise the cache would see a
    // change. The later steps restore it for the same reason.
    setTime(p, 1'700'000'000);
    r = ctl->osImage().resolveActivePreconfISO();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.slotOffset, MiB);

    // Touched: searched again, and now there is no slot.
    setTime(p, 1'700'000'001);
    r = ctl->osImage().resolveActivePreconfISO();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.slotOffset, -1);

    // The failure is cached the same way...
    writeSparse(p, 2 * MiB, {{7, kMarker}});
    setTime(p, 1'700'000'001);
    EXPECT_FALSE(ctl->osImage().resolveActivePreconfISO().ok);
    // ...until the file is touched again.
    setTime(p, 1'700'000'002);
    r = ctl->osImage().resolveActivePreconfISO();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.slotOffset, 7);

    // A new size alone also refreshes the cache.
    writeSparse(p, 3 * MiB, {{MiB + 1, kMarker}});
    // The time equals that of the previous step, which leaves the growth from 2 to 3 MiB as the
    // only difference.
    setTime(p, 1'700'000'002);
    r = ctl->osImage().resolveActivePreconfISO();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.slotOffset, MiB + 1);
    EXPECT_EQ(r.size, 3 * MiB);
}

TEST_F(PreconfExport, Download) {
    auto w = get("");
    EXPECT_EQ(w.code, 404);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body,
              "Nessuna immagine ISO compatibile disponibile sul server: carica prima una ISO Velmio recente.\n");

    std::string image = pseudoRandom(size_t(MiB + 12345), 7);
    const size_t off = 70000;
    image.replace(off, kMarker.size(), kMarker);
    writeAll(isos / "active.iso", image);

    // A plus sign decodes to a space, so lang arrives as " de " and has to be trimmed to match the
    // text built with "de" below.
    w = get("lang=+de+&kbd=ch&server_ip=10.1.2.3");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/octet-stream");
    // The name used while no image version has been recorded in the store.
    EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=\"velmio-os-custom-usb.iso\"");
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(image.size()));
    ASSERT_EQ(w.body.size(), image.size());
    const std::string text = kMarker + ctl->osImage().buildUSBConfText("de", "ch", "10.1.2.3");
    EXPECT_EQ(w.body.substr(off, text.size()), text);
    EXPECT_TRUE(w.body.compare(0, off, image, 0, off) == 0);
    EXPECT_TRUE(w.body.compare(off + kPreconfSlotSize, std::string::npos, image, off + kPreconfSlotSize) == 0);
    EXPECT_TRUE(events().empty());

    // The recorded version names the file; without lang, kbd and server the
    // global profile and this host's address are used.
    ASSERT_FALSE(store->SetActiveISO(" 2612201200 ", "velmio.iso"));
    w = get("");
    EXPECT_EQ(w.headers.get("Content-Disposition"), "attachment; filename=\"velmio-os-2612201200-usb.iso\"");
    // The search starts at the slot and includes the line feeds, so both lines have to be whole
    // and adjacent.
    EXPECT_NE(w.body.find("\nlanguage = it\nkeyboard_layout = it\n", off), std::string::npos);
    EXPECT_NE(w.body.find("mgmt_server = http://", off), std::string::npos);
}

TEST_F(PreconfExport, TooLargeConfigurationEndsWithoutBodyAndAWarning) {
    std::string image = pseudoRandom(size_t(100000), 3);
    image.replace(0, kMarker.size(), kMarker);
    writeAll(isos / "active.iso", image);
    KioskProfile g = store->GetGlobalProfile();
    // 17000 bytes in one value exceed the 16383 limit whatever the other lines hold.
    g.ExtraFreeRDPArgs = std::string(17000, 'a');
    ASSERT_FALSE(store->UpdateGlobalProfile(g));
    // Built after the profile update so that it includes the long value. The text already ends
    // with a line feed, so none is added to the count, unlike the 20025 case above.
    const size_t textSize = kMarker.size() + ctl->osImage().buildUSBConfText("it", "it", "10.1.2.3").size();

    auto w = get("server_ip=10.1.2.3");
    // The refusal does not alter the status or the length of a normal download; the empty body and
    // the single warning event are what show the failure.
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Length"), "100000");
    EXPECT_TRUE(w.body.empty());
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0], "warn Errore durante export ISO USB preconfigurata: configurazione troppo grande per lo slot "
                           "ISO (" + std::to_string(textSize) + " > 16383 byte)");
}
