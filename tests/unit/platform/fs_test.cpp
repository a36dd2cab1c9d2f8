// The file system seam: files opened beneath a root, exclusive creation
// over planted links, the durable replace and directory listings.
#include "platform/fs.hpp"
#ifndef _WIN32
#include "platform/posix/open_beneath.hpp"
#endif

#include "../file_attrs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmio::platform {
namespace {

namespace sfs = std::filesystem;

// Exercises the file functions on a scratch tree: root holds what may be reached, and a file
// beside it holds text that must never be served or overwritten. Tests plant symbolic links from
// inside root to that outer file, call the function, then read both sides back. Contents tell
// which file was really touched, so "inside" and "outside" must stay distinct. Where links cannot
// be made, the link cases are left out and the rest still runs.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = sfs::temp_directory_path() /
               ("velmio-fs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        sfs::remove_all(base);
        sfs::create_directories(base / "root" / "sub");
        write(base / "root" / "sub" / "file", "inside");
        write(base / "outside", "outside");
    }
    void TearDown() override { sfs::remove_all(base); }
    // Binary mode keeps "\n" as one byte on Windows, so sizes and contents compare equal. The
    // temporary stream closes at the end of the statement, so the file is complete on return.
    static void write(const sfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string read(const sfs::path& p) {
        auto r = readFile(p.string());
        // A failed read yields the error in angle brackets, so a mismatch prints its cause instead
        // of an empty string.
        return r ? *r : "<" + r.error().text() + ">";
    }
    sfs::path base;
};

// Makes a symbolic link; false where the system refuses to (Wine has none).
// On Linux a refusal fails the test.
bool makeLink(const sfs::path& target, const sfs::path& at) {
    std::error_code ec;
    // The overload with an error code reports a refusal without throwing, so the caller can go on
    // without links.
    sfs::create_symlink(target, at, ec);
#ifndef _WIN32
    EXPECT_FALSE(ec) << at << ": " << ec.message();
#endif
    return !ec;
}

std::string contentOf(Result<File> f) {
    // A refused open and a failed read both give "", which is why no file in these cases is empty.
    if (!f) return "";
    char buf[64];
    auto n = f->readAt(buf, sizeof buf, 0);
    return n ? std::string(buf, *n) : "";
}

TEST_F(FsTest, OpenBeneathServesOnlyWhatResolvesInsideTheRoot) {
    const sfs::path root = base / "root";
    // The chain stops at the first refusal, so links is true only when all four exist.
    const bool links = makeLink("sub/file", root / "inner-link") && makeLink("../outside", root / "out-rel") &&
                       makeLink(base / "outside", root / "out-abs") && makeLink(base, root / "out-dir");
    struct Case {
        const char* rel;
        const char* want;  // content, or "" when refused
        bool link = false;
    } cases[] = {
        {"sub/file", "inside"},         {"inner-link", "inside", true}, {"sub/../sub/file", "inside"},
        {"../outside", ""},             {"out-rel", "", true},          {"out-abs", "", true},
        {"out-dir/outside", "", true},  {"sub/missing", ""},
    };
    using Opener = std::function<Result<File>(const std::string&, const std::string&)>;
    // Both ways of opening go through the same table, so the fallback has to refuse and serve
    // exactly what the main one does.
    const std::pair<const char*, Opener> openers[] = {
        {"openBeneath", openBeneath},
#ifndef _WIN32  // the fallback for kernels without openat2
        {"resolved path", posix::openBeneathResolved},
#endif
    };
    for (const auto& [name, open] : openers) {
        SCOPED_TRACE(name);
        for (const auto& c : cases) {
            if (c.link && !links) continue;
            EXPECT_EQ(contentOf(open(root.string(), c.rel)), c.want) << c.rel;
        }
        // A NUL byte never cuts the name short to reach another file.
        auto nul = open(root.string(), std::string("sub/file\0.html", 14));
        // The length 14 is 8 bytes of "sub/file", the NUL and 5 bytes of ".html". Without it the
        // string would end at the NUL and name the real file.
        ASSERT_FALSE(nul);
        EXPECT_TRUE(isNotFound(nul.error())) << nul.error().text();
        auto out = open(root.string(), links ? "out-rel" : "../outside");
        ASSERT_FALSE(out);
        // The refusal must carry a system error code, not just a message.
        EXPECT_NE(out.error().sysCode(), 0);
    }
}

TEST_F(FsTest, CreateExclusiveReplacesAPlantedLinkInsteadOfFollowingIt) {
    const sfs::path target = base / "root" / "new.tmp";
    // The two links catch different mistakes: following the first would overwrite an existing
    // file, following the second would create one at "nowhere".
    const bool links = makeLink(base / "outside", target) && makeLink(base / "nowhere", base / "root" / "dangling.tmp");
    for (const sfs::path& p : {target, base / "root" / "dangling.tmp", base / "root" / "plain.tmp"}) {
        // The plain name has no link in its way and is tested everywhere.
        if (!links && p != base / "root" / "plain.tmp") continue;
        auto f = createExclusive(p.string(), 0600);
        ASSERT_TRUE(f) << f.error().text();
        ASSERT_FALSE(f->writeAll("fresh"));
        ASSERT_FALSE(f->close());
        EXPECT_FALSE(sfs::is_symlink(p));
        EXPECT_EQ(read(p), "fresh");
    }
    // Checked after the loop, so a write through either link would be seen here or on the next
    // line.
    EXPECT_EQ(read(base / "outside"), "outside");
    EXPECT_FALSE(sfs::exists(base / "nowhere"));
}

TEST_F(FsTest, DurableReplaceWritesTheWholeFileWithItsModeAndNoLeftover) {
    const sfs::path doc = base / "root" / "config.json";
    write(doc, "old");
    // The link sits at the temporary name beside the document. The result is ignored because the
    // checks below hold with or without it.
    makeLink(base / "outside", base / "root" / "config.json.tmp");  // left by someone
    ASSERT_FALSE(replaceFileDurably(doc.string(), "new document\n", 0600));
    EXPECT_EQ(read(doc), "new document\n");
    if (testfiles::kFilesHaveModes) {
        EXPECT_EQ(testfiles::modeOf(doc), 0600u);
    }
    EXPECT_FALSE(sfs::exists(base / "root" / "config.json.tmp"));
    EXPECT_EQ(read(base / "outside"), "outside");

    // With no parent directory the temporary file cannot be created, and that cause must reach the
    // caller as "not found".
    Error e = replaceFileDurably((base / "no-such-dir" / "x").string(), "x", 0600);
    ASSERT_TRUE(e);
    EXPECT_TRUE(isNotFound(e)) << e.text();
}

// A document of many pieces, as the store writes one: more pieces than one
// system call takes, empty ones among them, and a piece larger than a
// stretch, all in order.
TEST_F(FsTest, DurableReplaceOfManyPiecesWritesThemInOrder) {
    std::vector<std::string> texts;
    // Every seventh piece is empty, starting with the first: 715 of the 5000.
    for (int i = 0; i < 5000; ++i) texts.push_back(i % 7 == 0 ? std::string() : "record " + std::to_string(i) + "\n");
    // The 3 MiB piece goes in the middle, so small pieces must be written correctly both before
    // and after it. It must be inserted before the views are taken, as insertion moves the strings
    // and would leave views dangling.
    texts.insert(texts.begin() + 2500, std::string(3 << 20, 'x'));
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string whole;
    for (auto& t : texts) whole += t;
    const sfs::path doc = base / "root" / "config.json";
    ASSERT_FALSE(replaceFileDurably(doc.string(), pieces, 0600));
    // A plain comparison, so a failure prints two sizes rather than megabytes of text.
    EXPECT_TRUE(read(doc) == whole) << "size " << read(doc).size() << " of " << whole.size();
}

TEST_F(FsTest, ListingIsInNameOrderWithTypesAndSizes) {
    write(base / "root" / "b.iso", "12345");
    write(base / "root" / "a.iso", "");
    // The link's target does not exist: the name must still be listed, though nothing can be
    // learned about what it points to.
    const bool links = makeLink("gone", base / "root" / "c-broken");
    auto list = listDirectory((base / "root").string());
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& e : *list) names.push_back(e.name);
    std::vector<std::string> want{"a.iso", "b.iso", "c-broken", "sub"};
    // Index 2 is "c-broken". The files at 0 and 1 keep their places, so the checks on element 1
    // hold either way.
    if (!links) want.erase(want.begin() + 2);
    EXPECT_EQ(names, want);
    ASSERT_EQ(list->size(), want.size());
    EXPECT_TRUE((*list)[1].infoOk && (*list)[1].info.isRegular());
    EXPECT_EQ((*list)[1].info.size, 5u);
    if (links) {
        EXPECT_FALSE((*list)[2].infoOk);
    }
    // "sub" sorts last with or without the link, hence back() rather than an index.
    EXPECT_TRUE(list->back().info.isDir());

    auto missing = listDirectory((base / "nope").string());
    ASSERT_FALSE(missing);
    // rfind from position 0 tests for a prefix: the message must begin with the operation and
    // path, while the system's wording after it is left open.
    EXPECT_EQ(missing.error().text().rfind("open " + (base / "nope").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace velmio::platform
