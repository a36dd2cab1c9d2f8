// Lifecycle of the TFTP server: start, repeated start, a port already
// taken, stop and restart.
#include "netboot/tftp_server.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace velmio;

namespace {

struct TempDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velmio-tftp-" + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::shared_ptr<Store> tempStore(const TempDir& dir) {
    auto s = Store::NewStore(dir.path.string());
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
}

}  // namespace

TEST(TFTPServer, Lifecycle) {
    TempDir dir;
    auto store = tempStore(dir);
    ASSERT_TRUE(store);
    TFTPServer a(store, 0, {}, {}, "127.0.0.1");
    EXPECT_EQ(a.Status(), std::make_pair(false, std::string()));
    ASSERT_FALSE(a.Start());
    EXPECT_TRUE(a.Status().first);
    const int port = a.LocalPort();
    EXPECT_GT(port, 0);
    EXPECT_FALSE(a.Start());  // already running: nothing happens
    EXPECT_EQ(a.LocalPort(), port);
    EXPECT_EQ(store->GetEvents().front().Message, "Servizio TFTP avviato su UDP porta 69");

    TFTPServer b(store, port, {}, {}, "127.0.0.1");
    Error err = b.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(b.Status(), std::make_pair(false, err.text()));
    EXPECT_NE(err.text().find("address already in use"), std::string::npos) << err.text();

    a.Stop();
    EXPECT_FALSE(a.Status().first);
    a.Stop();  // harmless when stopped
    // The port is free again, and a failed start's text stays until a
    // successful one clears it.
    ASSERT_FALSE(b.Start());
    EXPECT_EQ(b.Status(), std::make_pair(true, std::string()));
    b.Stop();
    EXPECT_FALSE(b.Status().first);
}
