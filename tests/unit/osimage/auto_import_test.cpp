/*
 * Runs the start-up ISO import on a throwaway data folder and checks which image gets installed.
 * Tests fill isos/ with files whose modification times are set by hand, call
 * autoImportISOIfPresent, then look at the extracted kernel, the store's events and its active ISO
 * settings. bootImage starts its payloads with a tag, so the kernel's text tells which image was
 * picked.
 */
#include "osimage/auto_import.hpp"

#include "iso_builder.hpp"
#include "store/store.hpp"

#include "../file_attrs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace velmio;
namespace fs = std::filesystem;

namespace {

class AutoImport : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array.
        char tmpl[] = "/tmp/osimage-auto-XXXXXX";
        dir = ::mkdtemp(tmpl);
        auto s = Store::NewStore(dir.string());
        ASSERT_TRUE(s.ok()) << s.error().text();
        store = *s;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Writes an ISO into isos/ with the given modification time (seconds).
    void addISO(const std::string& name, const std::string& bytes, time_t mtime) {
        fs::path p = dir / "isos" / name;
        // The temporary stream closes at the end of this statement; a flush after setTime would
        // replace the chosen time.
        std::ofstream(p, std::ios::binary) << bytes;
        setTime(p, mtime);
    }
    static void setTime(const fs::path& p, time_t mtime) { testfiles::setModTime(p, mtime); }
    std::string kernel() const {
        std::ifstream in(dir / "pxeroot" / "boot" / "vmlinuz", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : store->GetEvents()) out.push_back(e.Level + " " + e.Message);
        return out;
    }

    fs::path dir;
    std::shared_ptr<Store> store;
};

}  // namespace

TEST_F(AutoImport, NewestISOInAnyLetterCaseIsImported) {
    addISO("older.iso", isotest::bootImage("older").bytes, 1'700'000'000);
    addISO("newer.ISO", isotest::bootImage("newer").bytes, 1'700'000'100);
    // Both decoys are 800 seconds newer than newer.ISO, so choosing by time alone would pick one
    // of them.
    addISO("notes.txt", "not an image", 1'700'000'900);
    fs::create_directory(dir / "isos" / "folder.iso");
    setTime(dir / "isos" / "folder.iso", 1'700'000'900);

    autoImportISOIfPresent(*store, dir.string());
    EXPECT_EQ(kernel(), "newer:vmlinuz");
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "info Immagine ISO importata automaticamente all'avvio: newer.ISO (v.newer)"}));
    auto s = store->GetSettings();
    EXPECT_EQ(s.ActiveISOName, "newer.ISO");
    EXPECT_EQ(s.ActiveISOVersion, "newer");
}

TEST_F(AutoImport, EqualTimesPickTheFirstName) {
    addISO("b.iso", isotest::bootImage("b").bytes, 1'700'000'000);
    // Written second yet expected to win, so creation order does not decide a tie.
    addISO("a.iso", isotest::bootImage("a").bytes, 1'700'000'000);
    autoImportISOIfPresent(*store, dir.string());
    EXPECT_EQ(kernel(), "a:vmlinuz");
}

TEST_F(AutoImport, FailedOrMissingImageAddsNoEvent) {
    autoImportISOIfPresent(*store, dir.string());  // empty isos folder
    addISO("older.iso", isotest::bootImage("older").bytes, 1'700'000'000);
    // The broken image is the newer one, so it is chosen and fails; the valid older.iso is not
    // tried in its place.
    addISO("broken.iso", "truncated", 1'700'000'100);
    autoImportISOIfPresent(*store, dir.string());
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(fs::exists(dir / "pxeroot" / "boot" / "vmlinuz"));
    EXPECT_EQ(store->GetSettings().ActiveISOName, "");
}
