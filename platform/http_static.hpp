#pragma once
// The static-file responder: Content-Length, one byte range (206 with
// Content-Range, 416 when unsatisfiable; a request for several ranges gets
// the whole content), HEAD, Last-Modified with If-Modified-Since,
// If-Unmodified-Since and If-Range, and a content type from the file
// name's extension or, failing that, from the first 512 bytes. Files are
// streamed (sendfile on plain TCP), never loaded whole.
#include "platform/fs.hpp"
#include "platform/http_types.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmio::http {

// Serves the regular file at filePath. A missing file or a directory gets
// 404 "404 page not found", a permission error 403, other failures 500.
// The method is not checked (handlers check it when they care).
void serveFile(Request& r, ResponseWriter& w, const std::string& filePath);
// The same for a file already open (name picks the type by its extension).
void serveOpenFile(Request& r, ResponseWriter& w, const platform::File& file, std::string_view name);

// Serves bytes held in memory as if they were a file called name (its
// extension picks the type) last modified at modtime (the epoch or a
// default time point means unknown: no Last-Modified).
void serveContent(Request& r, ResponseWriter& w, std::string_view name, SystemTime modtime, std::string_view data);

// A read-only file tree held in memory (for files built into the program).
class MemoryTree {
public:
    struct File {
        std::string_view data;
        SystemTime modtime{};
    };
    void add(std::string path, std::string_view data, SystemTime modtime = {});
    // Path relative to the tree, without a leading "/" ("locales/it.json").
    const File* find(std::string_view path) const;
    // Serves path from the tree, or 404 "404 page not found".
    void serve(Request& r, ResponseWriter& w, std::string_view path) const;

private:
    std::vector<std::pair<std::string, File>> files_;
};

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

enum class RangeStatus { Ok, Invalid, NoOverlap };

// Parses a Range header value against a content size. Ok with no ranges
// means "no Range header".
RangeStatus parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out);

// The MIME type of a file name's extension, "" when unknown.
std::string typeByExtension(std::string_view name);
// The MIME type of content judged from its first bytes (at most 512 are
// looked at); "application/octet-stream" when nothing fits.
std::string detectContentType(std::string_view data);

}  // namespace velmio::http
