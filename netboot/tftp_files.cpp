// The files a TFTP request can name: generated boot menus, matched by their
// lower-cased name, and everything else under the boot root.
#include "netboot/adapters.hpp"
#include "netboot/menus.hpp"
#include "netboot/tftp_transfer.hpp"
#include "platform/utf8.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace velmio {
namespace fs = std::filesystem;

TFTPSource::TFTPSource(TFTPSource&& o) noexcept : memory(std::move(o.memory)), fd(o.fd), size(o.size) { o.fd = -1; }

TFTPSource& TFTPSource::operator=(TFTPSource&& o) noexcept {
    if (this != &o) {
        if (fd >= 0) ::close(fd);
        memory = std::move(o.memory);
        fd = o.fd;
        size = o.size;
        o.fd = -1;
    }
    return *this;
}

TFTPSource::~TFTPSource() {
    if (fd >= 0) ::close(fd);
}

Result<size_t> TFTPSource::readAt(uint64_t off, char* buf, size_t len) const {
    if (fd < 0) {
        if (off >= memory.size()) return size_t(0);
        size_t n = std::min<size_t>(len, memory.size() - off);
        memory.copy(buf, n, off);
        return n;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t r = ::pread(fd, buf + got, len - got, off_t(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return sysError("read", errno);
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return got;
}

namespace {

TFTPSource fromMemory(std::string bytes) {
    TFTPSource s;
    s.size = bytes.size();
    s.memory = std::move(bytes);
    return s;
}

// On a case-sensitive file system firmware asking for "BOOTX64.EFI" or a
// mixed-case path would miss the lower-case files the image import writes;
// walk the boot root one element at a time, taking the exact name when it
// exists and otherwise the first entry (in byte order) equal under case
// folding.
std::optional<fs::path> findFolded(const fs::path& root, const std::string& name) {
    fs::path cur = root;
    std::error_code ec;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        const std::string elem = name.substr(i, j - i);
        i = j + 1;
        if (elem.empty()) continue;
        if (fs::exists(fs::symlink_status(cur / elem, ec))) {
            cur /= elem;
            continue;
        }
        const std::string want = foldCase(elem);
        std::optional<std::string> best;
        for (fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
            std::string cand = it->path().filename().string();
            if (foldCase(cand) == want && (!best || cand < *best)) best = std::move(cand);
        }
        if (!best) return std::nullopt;
        cur /= *best;
    }
    return cur;
}

// The file a name resolves to, links followed, only when it lies inside
// the boot root: a link planted in the boot root (or met by the
// case-folding walk) never leads a request out of it.
std::optional<fs::path> resolveBeneath(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    const auto [rootEnd, at] = std::mismatch(realRoot.begin(), realRoot.end(), real.begin(), real.end());
    if (rootEnd != realRoot.end() || at == real.end()) return std::nullopt;
    return real;
}

Result<TFTPSource> openDisk(const std::string& root, const std::string& name) {
    const std::string path = root + "/" + name;
    std::error_code ec;
    std::optional<fs::path> found;
    if (fs::exists(fs::symlink_status(path, ec))) found = fs::path(path);
    else found = findFolded(root, name);
    std::optional<fs::path> real = found ? resolveBeneath(root, *found) : std::nullopt;
    if (!real) return sysError("open", path, ENOENT);
    // O_NONBLOCK keeps a FIFO planted in the boot root from blocking the
    // open; O_NOFOLLOW: the path is resolved already, a link swapped in
    // since then is refused. Only regular files are served.
    int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return sysError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return sysError("stat", path, err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return errorf("{} non è un file regolare", path);
    }
    TFTPSource s;
    s.fd = fd;
    s.size = uint64_t(st.st_size);
    return s;
}

}  // namespace

Result<TFTPSource> openVirtualOrDiskFile(const TFTPRequestEnv& env, const std::string& name,
                                         const std::string& clientIP) {
    const std::string lower = unicodeLower(name);
    enum class Kind { None, BootMsg, Grub, PXELinux } kind = Kind::None;
    std::string mac;
    if (lower == "boot.msg") {
        kind = Kind::BootMsg;
    } else if (lower == "grub/grub.cfg" || lower == "pxe/grub.cfg" || lower == "grub.cfg") {
        kind = Kind::Grub;
    } else if (lower.starts_with("grub/mac-") && lower.ends_with(".cfg") &&
               !(mac = ExtractMACFromVirtualBootPath(name)).empty()) {
        kind = Kind::Grub;
    } else if (lower == "pxelinux.cfg/default") {
        kind = Kind::PXELinux;
    } else if (lower.starts_with("pxelinux.cfg/01-") && !(mac = ExtractMACFromVirtualBootPath(name)).empty()) {
        kind = Kind::PXELinux;
    }
    if (kind == Kind::None) return openDisk(env.store->PXERoot(), name);

    const ServerSettings settings = env.store->GetSettings();
    const PXEBootParams params = env.store->ResolvePXEBootParamsForMAC(mac);
    if (kind == Kind::BootMsg) return fromMemory(GeneratePXEBootMessage(params.language));

    BootMenuInputs in;
    in.host = ResolveServerIPMulti(clientIP, settings.BindIP, settings.BindIPs);
    in.port = settings.HTTPPort;
    if (env.httpPortFn) {
        if (int64_t p = env.httpPortFn(); p > 0) in.port = p;
    }
    in.transferProtocol = settings.TransferProtocol;
    in.http80 = env.http80Check ? env.http80Check() : false;
    in.mode = params.mode;
    in.language = params.language;
    in.keyboard = params.keyboard;
    return fromMemory(kind == Kind::Grub ? GenerateGRUBConfig(in) : GeneratePXELinuxConfig(in));
}

}  // namespace velmio
