#pragma once
// Positional byte sources for the ISO reader. Every read is absolute, so
// one open image can serve several lookups and multi-GB files are never
// loaded whole.
#include "platform/error.hpp"
#include "platform/fs.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmio {

// The end-of-image error ("EOF"). One shared value, so callers can tell it
// apart with Error::is.
const Error& errEOF();

class ISOByteSource {
public:
    virtual ~ISOByteSource() = default;
    // Reads up to n bytes at byte offset off into buf and returns how many
    // were delivered. When fewer than n bytes can be delivered, err is set
    // (errEOF() at the end of the image).
    virtual size_t readAt(void* buf, size_t n, uint64_t off, Error& err) const = 0;
    // The image length in bytes, used to refuse reads that cannot succeed
    // before allocating for them.
    virtual uint64_t size() const = 0;
};

// An image file opened read-only.
class ISOFile final : public ISOByteSource {
public:
    // Opens the file; the error is the platform's ("open PATH: reason").
    Error open(const std::string& path);
    void close();

    size_t readAt(void* buf, size_t n, uint64_t off, Error& err) const override;
    uint64_t size() const override { return size_; }

private:
    platform::File file_;
    uint64_t size_ = 0;
};

// An image held in memory (tests, fuzzing). The bytes are not copied.
class ISOMemory final : public ISOByteSource {
public:
    explicit ISOMemory(std::string_view bytes) : bytes_(bytes) {}
    size_t readAt(void* buf, size_t n, uint64_t off, Error& err) const override;
    uint64_t size() const override { return bytes_.size(); }

private:
    std::string_view bytes_;
};

}  // namespace velmio
