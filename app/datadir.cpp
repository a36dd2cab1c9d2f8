#include "app/datadir.hpp"

#include "platform/fs.hpp"

#include <filesystem>
#include <string>

namespace velmio {

namespace fs = std::filesystem;

void copyIfMissing(const std::string& src, const std::string& dst) {
    if (platform::statPath(dst)) return;
    auto content = platform::readFile(src);
    if (!content) return;
    if (platform::makeDirAll(platform::parentDir(dst), 0755)) return;
    (void)platform::replaceFileDurably(dst, *content, 0600);
}

std::string defaultDataDir(const std::string& baseDir) {
    fs::path base = baseDir.empty() ? fs::path(kDefaultBaseDir) : fs::path(baseDir);
    std::string dir = (base / kDataDirName).lexically_normal().string();
    std::string oldDir = (base / kOldDataDirName).lexically_normal().string();

    const std::string cfg = dir + "/config.json";
    // Present, or not examinable: the data directory is left as it is.
    if (auto st = platform::statPath(cfg); st || !platform::isNotFound(st.error())) return dir;
    const std::string oldCfg = oldDir + "/config.json";
    if (!platform::statPath(oldCfg)) return dir;
    // A rename also replaces an empty new directory; a non-empty one makes
    // it fail, and then only the configuration is carried over.
    if (platform::renamePath(oldDir, dir)) copyIfMissing(oldCfg, cfg);
    return dir;
}

}  // namespace velmio
