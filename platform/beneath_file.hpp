#pragma once
// A regular file opened for reading only when it lies inside a root
// directory, links included, and read at offsets: what a boot service
// needs to serve files from the boot root.
#include "platform/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmio::platform {

class BeneathFile {
public:
    // root/rel, when its resolved path stays inside root (no "..", no link
    // leading out); such a name, a missing one or one that is not a regular
    // file fails like a missing file ("open PATH: ...").
    static Result<BeneathFile> open(const std::string& root, const std::string& rel);

    BeneathFile() = default;
#ifdef _WIN32
    using Native = void*;
    static constexpr Native kNone = nullptr;
#else
    using Native = int;
    static constexpr Native kNone = -1;
#endif
    BeneathFile(BeneathFile&& o) noexcept : handle_(o.handle_), size_(o.size_) { o.handle_ = kNone; }
    BeneathFile& operator=(BeneathFile&& o) noexcept;
    BeneathFile(const BeneathFile&) = delete;
    BeneathFile& operator=(const BeneathFile&) = delete;
    ~BeneathFile();

    uint64_t size() const { return size_; }
    // Up to len bytes from offset off; fewer only at the end of the file.
    Result<size_t> readAt(void* buf, size_t len, uint64_t off) const;

private:
    BeneathFile(Native h, uint64_t size) : handle_(h), size_(size) {}
    Native handle_ = kNone;
    uint64_t size_ = 0;
};

}  // namespace velmio::platform
