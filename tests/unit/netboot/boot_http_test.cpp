#include "controller_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace velmio;
using velmio::testing::ControllerTest;

namespace {

namespace fs = std::filesystem;

class BootHTTPTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        root = store->PXERoot();
        fs::create_directories(root + "/boot/grub");
        fs::create_directories(root + "/live");
        sized("boot/vmlinuz", 3 * 1024 * 1024 + 5);
        sized("boot/initrd.img", 1024 * 1024 - 1);
        write("boot/grub/grub.cfg", "set timeout=5\n");
        write("boot/pxelinux.cfg", "DEFAULT live\n");
#ifndef _WIN32  // Windows has no FIFOs: there the name is simply missing
        ASSERT_EQ(::mkfifo((root + "/boot/pipe").c_str(), 0600), 0);
#endif
        // Outside the boot root: no request may reach it.
        std::ofstream(dir + "/secret.txt") << "top secret\n";
    }

    void write(const std::string& rel, const std::string& text) {
        std::ofstream(root + "/" + rel, std::ios::binary) << text;
    }
    // A sparse file: large without taking disk space.
    void sized(const std::string& rel, std::uintmax_t size) {
        write(rel, "");
        fs::resize_file(root + "/" + rel, size);
    }

    http::ResponseRecorder serve(http::Request r) {
        http::ResponseRecorder w;
        app->boot().handleServePXEFile(r, w);
        return w;
    }

    std::string root;
};

TEST_F(BootHTTPTest, KernelDownloadStartIsLoggedOnce) {
    auto w = serve(request("GET", "/boot/vmlinuz"));
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body.size(), 3u * 1024 * 1024 + 5);
    EXPECT_EQ(w.headers.get("Content-Length"), "3145733");

    // Later ranges of the same download are not logged; a range from the
    // first byte starts a new download.
    auto later = request("GET", "/boot/vmlinuz");
    later.headers.set("Range", "bytes=1048576-");
    auto w2 = serve(later);
    EXPECT_EQ(w2.code, 206);
    EXPECT_EQ(w2.headers.get("Content-Range"), "bytes 1048576-3145732/3145733");
    EXPECT_EQ(w2.body.size(), 3145733u - 1048576u);

    auto first = request("GET", "/boot/initrd.img", "192.0.2.77");
    first.headers.set("Range", "bytes=0-99");
    auto w3 = serve(first);
    EXPECT_EQ(w3.code, 206);
    EXPECT_EQ(w3.body.size(), 100u);

    EXPECT_EQ(newEvents(), (std::vector<std::string>{
                               "HTTP invio rapido boot/vmlinuz (3 MiB) a 192.0.2.10",
                               "HTTP invio rapido boot/initrd.img (0 MiB) a 192.0.2.77",
                           }));
    for (const auto& e : store->GetEvents()) EXPECT_EQ(e.Level, "info");
}

TEST_F(BootHTTPTest, RootImageSizeInWholeMiBAndHeadIsQuiet) {
    sized("live/filesystem.squashfs", 734003200);

    auto head = serve(request("HEAD", "/live/filesystem.squashfs"));
    EXPECT_EQ(head.code, 200);
    EXPECT_EQ(head.headers.get("Content-Length"), "734003200");
    EXPECT_FALSE(head.headers.get("Last-Modified").empty());
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(newEvents().empty());

    // The range keeps the recorder from holding 700 MiB; it still starts
    // at the first byte, so it counts as a download start.
    auto get = request("GET", "/live/filesystem.squashfs", "10.1.2.3");
    get.headers.set("Range", "bytes=0-1023");
    auto w = serve(get);
    EXPECT_EQ(w.code, 206);
    EXPECT_EQ(w.body.size(), 1024u);
    EXPECT_EQ(newEvents(),
              std::vector<std::string>{"HTTP invio immagine filesystem.squashfs (700 MiB) a 10.1.2.3"});

    // Other methods are served but never logged.
    auto post = request("POST", "/live/filesystem.squashfs");
    post.headers.set("Range", "bytes=0-9");
    EXPECT_EQ(serve(post).code, 206);
    auto unsat = request("GET", "/live/filesystem.squashfs");
    unsat.headers.set("Range", "bytes=734003200-");
    EXPECT_EQ(serve(unsat).code, 416);
    EXPECT_EQ(newEvents().size(), 1u);
}

TEST_F(BootHTTPTest, OtherFilesAreServedWithoutLog) {
    auto w = serve(request("GET", "/boot/grub/grub.cfg"));
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "set timeout=5\n");
    // A file elsewhere that only ends like the kernel is not logged.
    write("live/vmlinuz", "k");
    EXPECT_EQ(serve(request("GET", "/live/vmlinuz")).code, 200);
    EXPECT_TRUE(newEvents().empty());
}

TEST_F(BootHTTPTest, DirectoriesMissingFilesAndEscapesAre404) {
    const char* paths[] = {
        "/boot/",
        "/boot",
        "/live/",
        "/boot/grub",
        "/boot/grub/",
        "/boot/pipe",  // must not block on open
        "/live/filesystem.squashfs",  // not there in this test
        "/live/nothing",
        "/boot/../secret.txt",
        "/boot/../../secret.txt",
        "/live/..%2f..%2fsecret.txt",
        "/boot/..%5c..%5csecret.txt",
        "/../secret.txt",
        "/boot/%2e%2e/%2e%2e/secret.txt",
        "/boot/..",
        "/live/...",
    };
    for (const char* p : paths) {
        auto w = serve(request("GET", p));
        EXPECT_EQ(w.code, 404) << p;
        EXPECT_EQ(w.body, "404 page not found\n") << p;
    }
    // A path that climbs out is held at the boot root, so it can name
    // a file inside it but never one above it.
    auto w = serve(request("GET", "/boot/../../../boot/pxelinux.cfg"));
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "DEFAULT live\n");
    EXPECT_TRUE(newEvents().empty());
}

TEST_F(BootHTTPTest, ConditionalRequestUsesModificationTime) {
    auto first = serve(request("GET", "/boot/grub/grub.cfg"));
    const std::string mod = first.headers.get("Last-Modified");
    ASSERT_FALSE(mod.empty());
    auto again = request("GET", "/boot/grub/grub.cfg");
    again.headers.set("If-Modified-Since", mod);
    auto w = serve(again);
    EXPECT_EQ(w.code, 304);
    EXPECT_TRUE(w.body.empty());
}

}  // namespace
