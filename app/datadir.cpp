#include "app/datadir.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmio {

namespace fs = std::filesystem;

namespace {

// 0: exists, ENOENT: absent, anything else: cannot be examined.
int statErrno(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return 0;
    return errno;
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void mkdirAll(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    mkdirAll(dir.parent_path());
    ::mkdir(dir.c_str(), 0755);
}

}  // namespace

void copyIfMissing(const std::string& src, const std::string& dst) {
    if (statErrno(dst) == 0) return;
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    mkdirAll(fs::path(dst).parent_path());
    std::string tmp = dst + ".tmp";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return;
    }
    bool ok = true;
    char buf[64 * 1024];
    for (;;) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        if (!writeAll(out, buf, static_cast<size_t>(r))) {
            ok = false;
            break;
        }
    }
    if (::fsync(out) != 0) ok = false;
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) ::unlink(tmp.c_str());
}

std::string defaultDataDir(const std::string& baseDir) {
    fs::path base = baseDir.empty() ? fs::path(kDefaultBaseDir) : fs::path(baseDir);
    std::string dir = (base / kDataDirName).lexically_normal().string();
    std::string oldDir = (base / kOldDataDirName).lexically_normal().string();

    const std::string cfg = dir + "/config.json";
    if (statErrno(cfg) != ENOENT) return dir;  // present, or not examinable
    const std::string oldCfg = oldDir + "/config.json";
    if (statErrno(oldCfg) != 0) return dir;
    // rename(2) also replaces an empty new directory; a non-empty one makes
    // it fail, and then only the configuration is carried over.
    if (::rename(oldDir.c_str(), dir.c_str()) != 0) copyIfMissing(oldCfg, cfg);
    return dir;
}

}  // namespace velmio
