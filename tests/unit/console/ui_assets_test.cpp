// The console page and its assets: the built-in file tree, the five asset
// handlers and their content types, cache headers and path rules.
#include "console/ui_files.hpp"
#include "platform/http_router.hpp"
#include "state_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace velmio::testing {
namespace {

struct Got {
    int status = 0;
    std::string type;
    std::string cache;
    std::string body;
};

class UIAssets : public ConsoleFixture {
protected:
    // Through the console's route table, as a browser would ask.
    Got viaMux(const std::string& path) {
        if (!mux) mux = ctl->buildAdminMux();
        http::Request r;
        r.method = "GET";
        r.target = r.path = path;
        r.host = "localhost";
        http::ResponseRecorder w;
        mux(r, w);
        return {w.code, w.headers.get("Content-Type"), w.headers.get("Cache-Control"), w.body};
    }
    // Straight to a handler, with a path the route table would have
    // redirected to its clean form first.
    Got direct(Method m, const std::string& path) {
        http::Request r;
        r.method = "GET";
        r.target = r.path = path;
        http::ResponseRecorder w;
        (ctl->console().*m)(r, w);
        return {w.code, w.headers.get("Content-Type"), w.headers.get("Cache-Control"), w.body};
    }
    static std::string file(const std::string& path) {
        auto f = files_ui.find(path);
        EXPECT_TRUE(f.has_value()) << path << " is not built in";
        return f ? std::string(*f) : std::string();
    }
    http::Handler mux;
};

constexpr const char* kJS = "application/javascript; charset=utf-8";
constexpr const char* kHour = "public, max-age=3600";
constexpr const char* kNotFound = "404 page not found\n";

TEST_F(UIAssets, TreeHoldsThePageFilesAndTheViewer) {
    for (const char* lang : {"it", "en", "de", "fr", "es", "pt"})
        EXPECT_TRUE(files_ui.find(std::string("ui/locales/") + lang + ".json")) << lang;
    for (const char* p : {"ui/icon.svg", "ui/favicon.ico", "ui/novnc/core/rfb.js", "ui/novnc/LICENSE.txt",
                          "ui/novnc/AUTHORS", "ui/novnc/vendor/pako/LICENSE",
                          "ui/novnc/vendor/pako/lib/zlib/inflate.js"})
        EXPECT_TRUE(files_ui.find(p)) << p;
    std::set<std::string_view> seen;
    for (const auto& f : files_ui) {
        EXPECT_TRUE(f.path.starts_with("ui/")) << f.path;
        EXPECT_TRUE(seen.insert(f.path).second) << "twice: " << f.path;
    }
    EXPECT_FALSE(files_ui.find("ui/novnc/core"));  // directories are not entries
    EXPECT_FALSE(files_ui.find("novnc/core/rfb.js"));
}

// A module that imports a file the tree lacks (a pako file left out, say)
// would only break the viewer in the browser, when it opens; check every
// import of every built-in module here.
TEST_F(UIAssets, EveryNoVNCImportResolvesInTheTree) {
    const std::regex spec(R"((?:^|[\s;])(?:import|export)\s+(?:[^'";]*?\s+from\s+)?["']([^"']+)["'])");
    int modules = 0, imports = 0;
    for (const auto& f : files_ui) {
        if (!f.path.starts_with("ui/novnc/") || !f.path.ends_with(".js")) continue;
        ++modules;
        std::string text(f.data);
        std::string dir(f.path.substr(0, f.path.rfind('/')));
        for (auto it = std::sregex_iterator(text.begin(), text.end(), spec); it != std::sregex_iterator(); ++it) {
            std::string target = (*it)[1];
            ASSERT_TRUE(target.starts_with("./") || target.starts_with("../"))
                << f.path << " imports a bare module name " << target;
            std::string resolved = http::cleanSlashPath(dir + "/" + target);
            EXPECT_TRUE(files_ui.find(resolved)) << f.path << " imports " << target << " -> " << resolved;
            ++imports;
        }
    }
    EXPECT_GT(modules, 40);
    EXPECT_GT(imports, 80);  // the pattern still finds the imports
}

TEST_F(UIAssets, PageForTheRootAndEveryUnclaimedPath) {
    auto page = files_ui.find("ui/index.html");
    for (const char* path : {"/", "/postazioni", "/some/deep/path.html", "/api/unknown"}) {
        Got g = viaMux(path);
        if (page) {
            EXPECT_EQ(g.status, 200) << path;
            EXPECT_EQ(g.type, "text/html; charset=utf-8") << path;
            EXPECT_EQ(g.cache, "") << path;
            EXPECT_EQ(g.body, *page) << path;
        } else {
            EXPECT_EQ(g.status, 500) << path;
            EXPECT_EQ(g.body, "Interfaccia non trovata\n") << path;
        }
    }
}

TEST_F(UIAssets, Icons) {
    Got svg = viaMux("/icon.svg");
    EXPECT_EQ(svg.status, 200);
    EXPECT_EQ(svg.type, "image/svg+xml; charset=utf-8");
    EXPECT_EQ(svg.cache, kHour);
    EXPECT_EQ(svg.body, file("ui/icon.svg"));
    EXPECT_NE(svg.body.find("<svg"), std::string::npos);

    Got ico = viaMux("/favicon.ico");
    EXPECT_EQ(ico.status, 200);
    EXPECT_EQ(ico.type, "image/x-icon");
    EXPECT_EQ(ico.cache, kHour);
    EXPECT_EQ(ico.body, file("ui/favicon.ico"));
    EXPECT_EQ(ico.body.substr(0, 4), std::string("\0\0\1\0", 4));  // ICO header: reserved, type 1
}

TEST_F(UIAssets, LocaleFiles) {
    const std::string it = file("ui/locales/it.json");
    struct Case {
        const char* path;
        int status;
        const char* lang;  // expected file, or nullptr
    } cases[] = {
        {"/locales/it.json", 200, "it"},
        {"/locales/pt.json", 200, "pt"},
        {"/locales/ext-it.json", 200, "ext-it"},  // the texts of later features
        {"/locales/a/it.json", 200, "it"},        // only the last element counts
        {"/locales/a/b/en.json", 200, "en"},
        {"/locales/abcdefgh.json", 404, nullptr},  // 13 bytes
        {"/locales/it.txt", 404, nullptr},
        {"/locales/it.JSON", 404, nullptr},
        {"/locales/xx.json", 404, nullptr},        // no such language
        {"/locales/", 404, nullptr},
        {"/locales/it.json/", 404, nullptr},
    };
    for (const auto& c : cases) {
        Got g = direct(&Console::handleLocaleAsset, c.path);
        EXPECT_EQ(g.status, c.status) << c.path;
        if (c.lang) {
            EXPECT_EQ(g.type, "application/json; charset=utf-8") << c.path;
            EXPECT_EQ(g.cache, "no-cache") << c.path;
            EXPECT_EQ(g.body, file(std::string("ui/locales/") + c.lang + ".json")) << c.path;
        } else {
            EXPECT_EQ(g.type, "text/plain; charset=utf-8") << c.path;
            EXPECT_EQ(g.body, kNotFound) << c.path;
        }
    }
    // The same through the route table.
    Got g = viaMux("/locales/it.json");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, it);
}

TEST_F(UIAssets, NoVNCFiles) {
    struct Case {
        const char* path;
        const char* served;  // tree path, or nullptr for 404
        const char* type;
    } cases[] = {
        {"/novnc/core/rfb.js", "ui/novnc/core/rfb.js", kJS},
        {"/novnc/vendor/pako/lib/zlib/inflate.js", "ui/novnc/vendor/pako/lib/zlib/inflate.js", kJS},
        {"/novnc/LICENSE.txt", "ui/novnc/LICENSE.txt", "text/plain; charset=utf-8"},
        {"/novnc/AUTHORS", "ui/novnc/AUTHORS", "application/octet-stream"},
        {"/novnc/vendor/pako/LICENSE", "ui/novnc/vendor/pako/LICENSE", "application/octet-stream"},
        // Lexical cleaning: repeated slashes, ".", a trailing slash, ".."
        // that stays inside the tree or stops at its root.
        {"/novnc//core/./util//logging.js/", "ui/novnc/core/util/logging.js", kJS},
        {"/novnc/core/input/../rfb.js", "ui/novnc/core/rfb.js", kJS},
        {"/novnc/../../core/rfb.js", "ui/novnc/core/rfb.js", kJS},
        {"/novnc/core\\rfb.js", "ui/novnc/core/rfb.js", kJS},  // backslashes are separators
        {"/novnc/", nullptr, nullptr},
        {"/novnc/core", nullptr, nullptr},              // a directory
        {"/novnc/core/rfb.JS", nullptr, nullptr},
        {"/novnc/core/missing.js", nullptr, nullptr},
        {"/novnc/../../../etc/passwd", nullptr, nullptr},
        // ".." left after the backslashes turned into slashes.
        {"/novnc/core/input\\..\\rfb.js", nullptr, nullptr},
        {"/novnc/..\\..\\ui\\index.html", nullptr, nullptr},
        {"/novnc/core/rfb..js", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Got g = direct(&Console::handleNoVNCAsset, c.path);
        if (c.served) {
            EXPECT_EQ(g.status, 200) << c.path;
            EXPECT_EQ(g.type, c.type) << c.path;
            EXPECT_EQ(g.cache, kHour) << c.path;
            EXPECT_EQ(g.body, file(c.served)) << c.path;
        } else {
            EXPECT_EQ(g.status, 404) << c.path;
            EXPECT_EQ(g.body, kNotFound) << c.path;
            EXPECT_EQ(g.cache, "") << c.path;
        }
    }
    Got rfb = viaMux("/novnc/core/rfb.js");
    EXPECT_EQ(rfb.status, 200);
    EXPECT_EQ(rfb.type, kJS);
    EXPECT_EQ(rfb.cache, kHour);
    EXPECT_EQ(viaMux("/novnc/").status, 404);
    EXPECT_EQ(viaMux("/novnc/LICENSE.txt").type, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace velmio::testing
