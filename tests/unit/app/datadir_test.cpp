// The default data directory and the move of the older layout's directory.
#include "app/datadir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../file_attrs.hpp"

namespace velmio {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under the system's temporary one. The name joins the process id
// and the test's name, so test processes running side by side don't share files.
class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("velmio-datadir-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers first: a process id can come round again, and an old config.json would
        // change which branch a test takes.
        fs::remove_all(base);
        fs::create_directories(base);
    }
    void TearDown() override { fs::remove_all(base); }

    // Creates the parents, so a test can name a nested path directly. The stream is a temporary,
    // closed at the end of the statement, so the text is on disk before the next call looks for
    // it.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that can't be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path base;
};

// With no VelmioServer directory yet, the whole tree moves, nested files included, and the old
// name is gone afterwards.
TEST_F(DataDirTest, MovesOlderDirectoryIntoPlace) {
    write(base / "VureRareraVozuda/config.json", "{\"old\":1}");
    write(base / "VureRareraVozuda/isos/a.iso", "iso");
    EXPECT_EQ(defaultDataDir(base.string()), (base / "VelmioServer").string());
    EXPECT_FALSE(fs::exists(base / "VureRareraVozuda"));
    EXPECT_EQ(read(base / "VelmioServer/config.json"), "{\"old\":1}");
    EXPECT_EQ(read(base / "VelmioServer/isos/a.iso"), "iso");
}

TEST_F(DataDirTest, ExistingConfigLeavesOlderDirectoryAlone) {
    write(base / "VelmioServer/config.json", "new");
    write(base / "VureRareraVozuda/config.json", "old");
    defaultDataDir(base.string());
    EXPECT_EQ(read(base / "VelmioServer/config.json"), "new");
    EXPECT_EQ(read(base / "VureRareraVozuda/config.json"), "old");
}

TEST_F(DataDirTest, BusyNewDirectoryGetsOnlyAPrivateCopyOfTheConfig) {
    // A non-empty target cannot be renamed over: config.json alone comes over.
    write(base / "VelmioServer/pxeroot/boot.msg", "x");
    write(base / "VureRareraVozuda/config.json", "old");
    defaultDataDir(base.string());
    EXPECT_EQ(read(base / "VelmioServer/config.json"), "old");
    EXPECT_EQ(read(base / "VureRareraVozuda/config.json"), "old");
    EXPECT_FALSE(fs::exists(base / "VelmioServer/config.json.tmp"));
    if (testfiles::kFilesHaveModes) {
        // The copied config.json must be readable and writable by its owner alone, checked only
        // where files carry modes.
        EXPECT_EQ(testfiles::modeOf(base / "VelmioServer/config.json"), 0600u);
    }
}

TEST_F(DataDirTest, NothingToMove) {
    write(base / "VureRareraVozuda/other.txt", "x");  // no config.json: not a data directory
    // The trailing slash must not show up doubled in the returned path.
    EXPECT_EQ(defaultDataDir(base.string() + "/"), (base / "VelmioServer").string());
    // The path is returned without the directory being created.
    EXPECT_FALSE(fs::exists(base / "VelmioServer"));
    EXPECT_TRUE(fs::exists(base / "VureRareraVozuda/other.txt"));
}

TEST(DataDirDefault, SystemBaseWhenProgramDataIsEmpty) {
#ifdef _WIN32
    EXPECT_EQ(defaultDataDir(""), "C:\\ProgramData\\VelmioServer");
#else
    EXPECT_EQ(defaultDataDir(""), "/var/lib/VelmioServer");
#endif
}

TEST_F(DataDirTest, CopyIfMissing) {
    write(base / "src", "content");
    copyIfMissing((base / "src").string(), (base / "a/b/dst").string());
    EXPECT_EQ(read(base / "a/b/dst"), "content");
    if (testfiles::kFilesHaveModes) {
        // Parent directories made on the way get 0755.
        EXPECT_EQ(testfiles::modeOf(base / "a/b"), 0755u);
    }

    // An existing destination keeps its content.
    write(base / "kept", "mine");
    copyIfMissing((base / "src").string(), (base / "kept").string());
    EXPECT_EQ(read(base / "kept"), "mine");

    // A missing source is passed over without leaving an empty destination.
    copyIfMissing((base / "absent").string(), (base / "none").string());
    EXPECT_FALSE(fs::exists(base / "none"));
}

}  // namespace
}  // namespace velmio
