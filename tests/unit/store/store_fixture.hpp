#pragma once
// A fresh data directory per test, with helpers to write a hand-made
// config.json before the store opens it and to read what it wrote.
#include "platform/fs.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace storetest {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "velmio-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string configPath() const { return (fs::path(dir) / "config.json").string(); }

    void writeConfig(const std::string& text) const {
        std::ofstream out(configPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Read as the program reads files: on Windows a reader through the C
    // runtime would not share the file's deletion and so would hold off
    // the save that replaces it.
    std::string readFile(const std::string& path) const {
        auto text = velmio::platform::readFile(path);
        return text ? *text : std::string();
    }
    std::string readConfig() const { return readFile(configPath()); }

    std::shared_ptr<velmio::Store> open() const {
        auto r = velmio::Store::NewStore(dir);
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? r.value() : nullptr;
    }

    std::string dir;
};

}  // namespace storetest
