#pragma once
// The console's own files, built into the program: the page, its icons, the
// locale files and the noVNC viewer. The tree is generated at build time
// (cmake/embed_ui.cmake) from ui/ and from the noVNC package that npm
// installs; every path starts with "ui/" ("ui/locales/it.json",
// "ui/novnc/core/rfb.js"). The bytes live in read-only static storage for the
// whole run, so lookups need no lock.
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmio {

struct EmbeddedFile {
    std::string_view path;
    std::string_view data;
};

class EmbeddedTree {
public:
    constexpr EmbeddedTree(const EmbeddedFile* files, std::size_t count) : files_(files), count_(count) {}

    // The bytes of the file at exactly that path, or nothing.
    std::optional<std::string_view> find(std::string_view path) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (files_[i].path == path) return files_[i].data;
        return std::nullopt;
    }

    const EmbeddedFile* begin() const { return files_; }
    const EmbeddedFile* end() const { return files_ + count_; }
    std::size_t size() const { return count_; }

private:
    const EmbeddedFile* files_;
    std::size_t count_;
};

// Defined in the generated source of the build directory.
extern const EmbeddedTree files_ui;

}  // namespace velmio
