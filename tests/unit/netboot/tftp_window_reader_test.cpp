// Window bytes read one window ahead: every window a transfer can ask for
// (in order, resent, restarted mid-window, the short or empty last one)
// carries the bytes at its blocks' offsets, and a read error reaches the
// caller.
#include "netboot/tftp_window_reader.hpp"
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace velmio;

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 13) % 26);
    return s;
}

TFTPSource memorySource(std::string bytes) {
    TFTPSource s;
    s.size = bytes.size();
    s.memory = std::move(bytes);
    return s;
}

std::filesystem::path scratchDir(const std::string& tag) {
    auto dir = std::filesystem::temp_directory_path() /
               ("velmio-tftp-" + tag + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    return dir;
}

uint64_t totalBlocks(uint64_t size, size_t block) { return (size + block) / block; }

struct Ask {
    uint64_t first;
    unsigned count;
};

struct Case {
    const char* name;
    size_t size, block;
    int window;
    std::vector<Ask> asks;  // each followed by a read-ahead
};

}  // namespace

TEST(TFTPWindowReader, EveryWindowCarriesTheBytesAtItsOffsets) {
    const std::vector<Case> cases = {
        {"in order, short last window", 10 * 8 + 3, 8, 4, {{1, 4}, {5, 4}, {9, 3}}},
        {"size a multiple of the block: empty last block", 64, 8, 4, {{1, 4}, {5, 4}, {9, 1}}},
        {"empty file", 0, 512, 16, {{1, 1}}},
        {"resend of the window just read ahead of", 100, 8, 4, {{1, 4}, {1, 4}, {5, 4}}},
        {"partial ACK: restart inside the window", 100, 8, 4, {{1, 4}, {3, 4}, {7, 4}, {11, 3}}},
        {"lock-step", 20, 8, 1, {{1, 1}, {2, 1}, {3, 1}, {2, 1}, {3, 1}}},
        {"back to an earlier window", 200, 8, 4, {{1, 4}, {5, 4}, {9, 4}, {5, 4}, {9, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern(c.size);
        const uint64_t total = totalBlocks(c.size, c.block);
        TFTPWindowReader reader(memorySource(content), c.block, c.window, total);
        for (const Ask& a : c.asks) {
            SCOPED_TRACE(a.first);
            Result<std::string_view> got = reader.window(a.first, a.count);
            ASSERT_TRUE(got.ok()) << got.error().text();
            const size_t off = std::min(size_t(a.first - 1) * c.block, content.size());
            EXPECT_EQ(std::string(*got), content.substr(off, size_t(a.count) * c.block));
            reader.readAhead();
        }
    }
}

// The read ahead is what the next window sends: the file is not read again
// for it (bytes rewritten after the read ahead do not show in it), while a
// window that was not read ahead is read from the file then.
TEST(TFTPWindowReader, NextWindowComesFromTheReadAhead) {
    const auto dir = scratchDir("ahead");
    const std::string path = (dir / "f").string();
    const std::string before = pattern(64), after(64, 'Z');
    {
        auto f = platform::createExclusive(path, 0644);
        ASSERT_TRUE(f.ok());
        ASSERT_FALSE(f->writeAll(before));
    }
    {  // the reader (and its open file) gone before the folder is removed
        auto file = platform::openForRead(path);
        ASSERT_TRUE(file.ok());
        TFTPSource src;
        src.size = 64;
        src.file = std::move(*file);
        TFTPWindowReader reader(std::move(src), 8, 4, totalBlocks(64, 8));
        ASSERT_TRUE(reader.window(1, 4).ok());
        reader.readAhead();
        {
            // The same file (the reader's open handle sees it), new bytes.
            std::filesystem::resize_file(path, 0);
            auto w = platform::openForAppend(path, 0644);
            ASSERT_TRUE(w.ok());
            ASSERT_FALSE(w->writeAll(after));
        }
        auto second = reader.window(5, 4);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(std::string(*second), before.substr(32, 32));
        auto again = reader.window(1, 4);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(std::string(*again), after.substr(0, 32));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(TFTPWindowReader, ReadErrorReachesTheCaller) {
    TFTPSource src;
    src.size = 4096;
    src.file = platform::File{};  // no file behind it: every read fails
    TFTPWindowReader reader(std::move(src), 512, 4, totalBlocks(4096, 512));
    reader.readAhead();  // nothing read yet: nothing to read ahead of
    EXPECT_FALSE(reader.window(1, 4).ok());
    reader.readAhead();
    EXPECT_FALSE(reader.window(5, 4).ok());
}
