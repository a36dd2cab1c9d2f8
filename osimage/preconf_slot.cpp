#include "osimage/preconf_slot.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmio {

namespace {

constexpr size_t kReadChunk = 1 << 20;
// A marker cut by the end of one read is completed by the next one.
constexpr size_t kOverlap = kPreconfSlotMarker.size() - 1;

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

// Opens the file read-only and gives its size; the caller closes fd.
Error openWithSize(const std::string& path, int& fd, int64_t& size) {
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return sysError("open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sysError("stat", path, errno);
    size = int64_t(st.st_size);
    return {};
}

// Fills buf with up to n bytes; eof is set when the file ended first.
Result<size_t> readFull(int fd, const std::string& path, char* buf, size_t n, bool& eof) {
    size_t got = 0;
    eof = false;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return sysError("read", path, errno);
        }
        if (r == 0) {
            eof = true;
            break;
        }
        got += size_t(r);
    }
    return got;
}

}  // namespace

Result<int64_t> FindPreconfSlotOffset(const std::string& path) {
    int fd = -1;
    int64_t size = 0;
    Error opened = openWithSize(path, fd, size);
    FileCloser closer(fd);
    if (opened) return opened;

    std::vector<char> buf(kReadChunk + kOverlap);
    int64_t readBefore = 0;  // bytes of the file read before the current read
    size_t held = 0;         // bytes kept at the front from the previous read
    for (;;) {
        bool eof = false;
        auto n = readFull(fd, path, buf.data() + held, kReadChunk, eof);
        if (!n) return n.error();
        const size_t filled = held + *n;
        if (filled >= kPreconfSlotMarker.size()) {
            const void* hit = ::memmem(buf.data(), filled, kPreconfSlotMarker.data(), kPreconfSlotMarker.size());
            if (hit) {
                const int64_t off = readBefore - int64_t(held) + (static_cast<const char*>(hit) - buf.data());
                // A later marker in this buffer would end even further out.
                if (off + kPreconfSlotSize <= size) return off;
            }
        }
        if (eof) return Error::make("slot preconfigurazione USB non trovato nella ISO (carica una ISO Velmio recente)");
        const size_t keep = std::min(filled, kOverlap);
        std::memmove(buf.data(), buf.data() + filled - keep, keep);
        held = keep;
        readBefore += int64_t(*n);
    }
}

Result<std::string> buildPreconfSlot(std::string_view confText) {
    std::string text(kPreconfSlotMarker);
    text.reserve(kPreconfSlotMarker.size() + confText.size() + 1);
    for (size_t i = 0; i < confText.size(); ++i) {
        if (confText[i] == '\r' && i + 1 < confText.size() && confText[i + 1] == '\n') continue;
        text.push_back(confText[i]);
    }
    if (text.back() != '\n') text.push_back('\n');
    if (int64_t(text.size()) > kPreconfSlotSize - 1)
        return errorf("configurazione troppo grande per lo slot ISO ({} > {} byte)", text.size(), kPreconfSlotSize - 1);
    std::string slot(size_t(kPreconfSlotSize), ' ');
    slot.replace(0, text.size(), text);
    slot.back() = '\n';
    return slot;
}

Error StreamPreconfiguredISO(const std::string& path, int64_t slotOffset, std::string_view confText,
                             http::ResponseWriter& out) {
    auto slot = buildPreconfSlot(confText);
    if (!slot) return slot.error();
    if (slotOffset < 0) return errorf("offset dello slot ISO non valido ({})", slotOffset);

    int fd = -1;
    int64_t size = 0;
    Error opened = openWithSize(path, fd, size);
    FileCloser closer(fd);
    if (opened) return opened;

    // A file that shrank since its slot was found would otherwise give a
    // reply that ends short without an error.
    if (size < slotOffset + kPreconfSlotSize) return Error::make("read: fine del file inattesa");
    if (slotOffset > 0) {
        if (Error e = out.writeFile(fd, 0, uint64_t(slotOffset))) return e;
    }
    if (Error e = out.write(*slot)) return e;
    const int64_t restFrom = slotOffset + kPreconfSlotSize;
    if (size > restFrom) {
        if (Error e = out.writeFile(fd, uint64_t(restFrom), uint64_t(size - restFrom))) return e;
    }
    return {};
}

}  // namespace velmio
