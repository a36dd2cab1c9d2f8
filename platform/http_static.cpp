/*
 * Answers requests for a file or for bytes in memory, applying the HTTP rules for conditional
 * requests, a single byte range and content types. serveFile opens the file and passes it to
 * serveOpenFile; that function and serveContent, which MemoryTree uses, wrap their source in a
 * Content and call the internal serve(). The order there matters: preconditions first (412 or
 * 304), then the content type, then the range (416, 206 or 200), then the bytes. Apart from
 * constant tables, the only state kept between requests is a MemoryTree's file list, which serving
 * only reads.
 */
#include "platform/http_static.hpp"

#include "platform/http_reply.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmio::http {

namespace {

// Strips only spaces and tabs, the optional whitespace HTTP allows around header values. The
// result is a view into s, valid only as long as the text behind it.
std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<uint64_t> parseDigits(std::string_view s) {
    // With at most 19 digits the sum cannot overflow: 9999999999999999999 is still below the
    // uint64_t limit of 18446744073709551615. Longer numbers are refused even when they are only
    // padded with zeros.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

// The epoch and anything before it count as an unknown time. That suppresses Last-Modified, skips
// the If-Modified-Since and If-Unmodified-Since checks and makes If-Range fail.
bool zeroTime(SystemTime t) { return t.time_since_epoch().count() <= 0; }

// Dates are compared in whole seconds because an HTTP date carries no fraction. A file changed at
// 100.7 s is announced as 100; comparing 100.7 with the 100 a client sends back would make it look
// modified every time.
int64_t unixSeconds(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// None means the header is absent or does not apply, so a later check may decide. False means the
// condition failed, which serve() turns into 412, 304 or a dropped range.
enum class Cond { None, True, False };

// Conditional headers, checked as RFC 9110 section 13.2.2 orders them. This
// responder sends no ETag, so entity tags only ever match "*".
Cond checkIfMatch(const Request& r) {
    auto im = r.headers.find("If-Match");
    if (!im) return Cond::None;
    return trimOWS(*im) == "*" ? Cond::True : Cond::False;
}

// An unreadable date is treated like a missing header, and so is any date when the modification
// time is unknown.
Cond checkIfUnmodifiedSince(const Request& r, SystemTime mod) {
    auto v = r.headers.find("If-Unmodified-Since");
    if (!v || v->empty() || zeroTime(mod)) return Cond::None;
    auto t = parseHTTPDate(*v);
    if (!t) return Cond::None;
    return unixSeconds(mod) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(const Request& r) {
    auto v = r.headers.find("If-None-Match");
    if (!v) return Cond::None;
    // "*" matches any existing content, so "none match" is False and ends in 304 or 412. Any other
    // value gives True, which makes serve() skip If-Modified-Since altogether.
    return trimOWS(*v) == "*" ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Request& r, SystemTime mod) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::None;
    auto v = r.headers.find("If-Modified-Since");
    if (!v || v->empty() || zeroTime(mod)) return Cond::None;
    auto t = parseHTTPDate(*v);
    if (!t) return Cond::None;
    // With the content modified at 100.7 s and a header date of 100, 100 <= 100 gives False and a
    // 304. Modified at 101, it gives True and the content is sent.
    return unixSeconds(mod) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

// Here doubt means False, unlike in the other date checks: the range is dropped and the whole
// content sent, because joining part of a newer version to a client's older partial copy would
// corrupt it. For the same reason the times must be equal, not merely no newer.
Cond checkIfRange(const Request& r, SystemTime mod) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::None;
    auto v = r.headers.find("If-Range");
    if (!v || v->empty()) return Cond::None;
    std::string_view s = trimOWS(*v);
    if (!s.empty() && (s.front() == '"' || s.substr(0, 2) == "W/")) return Cond::False;  // no ETag to match
    if (zeroTime(mod)) return Cond::False;
    auto t = parseHTTPDate(s);
    if (!t) return Cond::False;
    return unixSeconds(*t) == unixSeconds(mod) ? Cond::True : Cond::False;
}

// A 304 has no body, so headers a caller has already set to describe one are taken out.
// Last-Modified stays.
void writeNotModified(ResponseWriter& w) {
    w.header().remove("Content-Type");
    w.header().remove("Content-Length");
    w.header().remove("Content-Encoding");
    w.writeHeader(304);
}

// The content behind the responder: an open file or bytes.
struct Content {
    // Borrowed, like the bytes behind data: the caller keeps them alive while serve() runs. A null
    // file selects data.
    const platform::File* file = nullptr;
    std::string_view data;
    uint64_t size = 0;

    std::string head(size_t n) const {
        n = size_t(std::min<uint64_t>(n, size));
        if (!file) return std::string(data.substr(0, n));
        std::string buf(n, '\0');
        auto got = file->readAt(buf.data(), n, 0);
        // A failed read gives an empty string, which detectContentType() reports as plain text; a
        // short read keeps just the bytes that arrived.
        buf.resize(got ? *got : 0);
        return buf;
    }
    // off and len must lie within size. serve() passes either the whole content or a range that
    // parseRange() has clamped.
    Error send(ResponseWriter& w, uint64_t off, uint64_t len) const {
        if (file) return w.writeFile(file->native(), off, len);
        return w.write(data.substr(size_t(off), size_t(len)));
    }
};

void serve(Request& r, ResponseWriter& w, std::string_view name, SystemTime mod, const Content& c) {
    // Set before the conditions are checked, so that 304 and 412 replies carry the date as well.
    if (!zeroTime(mod)) w.header().set("Last-Modified", formatHTTPDate(mod));

    Cond ch = checkIfMatch(r);
    // If-Unmodified-Since counts only when there is no If-Match, the stronger condition of the
    // two.
    if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, mod);
    if (ch == Cond::False) {
        w.writeHeader(412);
        return;
    }
    switch (checkIfNoneMatch(r)) {
    case Cond::False:
        // For a read, a match means the client's copy will do; for other methods it means the
        // request must not go ahead.
        if (r.method == "GET" || r.method == "HEAD") writeNotModified(w);
        else w.writeHeader(412);
        return;
    case Cond::None:
        if (checkIfModifiedSince(r, mod) == Cond::False) {
            writeNotModified(w);
            return;
        }
        break;
    case Cond::True: break;
    }
    std::string rangeHeader = r.headers.get("Range");
    if (!rangeHeader.empty() && checkIfRange(r, mod) == Cond::False) rangeHeader.clear();

    // A type the caller has set wins, then the extension. Sniffing comes last, as it may need a
    // read from the file.
    if (!w.header().has("Content-Type")) {
        std::string ct = typeByExtension(name);
        if (ct.empty()) ct = detectContentType(c.head(512));
        w.header().set("Content-Type", ct);
    }

    int code = 200;
    uint64_t start = 0, sendSize = c.size;
    std::vector<ByteRange> ranges;
    // An empty header yields Ok and no ranges, which leaves the defaults above: 200 and the whole
    // content.
    RangeStatus rs = parseRange(rangeHeader, c.size, ranges);
    if (rs != RangeStatus::Ok) {
        if (rs == RangeStatus::NoOverlap) w.header().set("Content-Range", fmt::format("bytes */{}", c.size));
        writeError(w, rs == RangeStatus::NoOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
        return;
    }
    uint64_t total = 0;
    for (auto& rg : ranges) total += rg.length;
    // Several ranges, or more bytes than the content: send it whole.
    if (ranges.size() == 1 && total <= c.size) {
        // For a size of 1000, "bytes=-300" arrives as start 700 and length 300, giving "bytes
        // 700-999/1000". parseRange() returns no empty ranges, so the subtraction below cannot
        // wrap.
        start = ranges[0].start;
        sendSize = ranges[0].length;
        code = 206;
        w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + sendSize - 1, c.size));
    }
    w.header().set("Accept-Ranges", "bytes");
    // When a Content-Encoding is set, no length is declared here and the server chooses how to
    // delimit the reply.
    if (!w.header().has("Content-Encoding")) w.header().set("Content-Length", std::to_string(sendSize));
    w.writeHeader(code);
    // HEAD gets the same headers without the bytes. A send error is dropped because the status has
    // already been given and cannot be changed.
    if (r.method != "HEAD" && sendSize > 0) (void)c.send(w, start, sendSize);
}

}  // namespace

// Ranges that miss the content are skipped as long as another one fits: for size 1000,
// "bytes=0-4,2000-" leaves just 0-4. A syntax error found in any part makes the whole header
// Invalid, and out may then hold ranges parsed before it.
RangeStatus parseRange(std::string_view s, uint64_t size, std::vector<ByteRange>& out) {
    out.clear();
    if (s.empty()) return RangeStatus::Ok;
    constexpr std::string_view prefix = "bytes=";
    if (s.substr(0, prefix.size()) != prefix) return RangeStatus::Invalid;
    s.remove_prefix(prefix.size());
    bool noOverlap = false;
    while (true) {
        size_t comma = s.find(',');
        std::string_view ra = trimOWS(s.substr(0, comma));
        // Empty list elements are passed over, so "bytes=,0-4" equals "bytes=0-4".
        if (!ra.empty()) {
            size_t dash = ra.find('-');
            if (dash == std::string_view::npos) return RangeStatus::Invalid;
            std::string_view a = trimOWS(ra.substr(0, dash)), b = trimOWS(ra.substr(dash + 1));
            ByteRange r;
            if (a.empty()) {
                // "-N": the last N bytes.
                auto n = parseDigits(b);
                if (!n) return RangeStatus::Invalid;
                if (*n == 0) {
                    noOverlap = true;
                } else {
                    // Asking for more than there is gives everything: "-500" of 200 bytes is start
                    // 0, length 200. Empty content leaves nothing to send and counts as no
                    // overlap.
                    uint64_t len = std::min(*n, size);
                    r.start = size - len;
                    r.length = len;
                    if (len == 0) noOverlap = true;
                    else out.push_back(r);
                }
            } else {
                auto st = parseDigits(a);
                if (!st) return RangeStatus::Invalid;
                if (*st >= size) {
                    noOverlap = true;
                } else {
                    r.start = *st;
                    if (b.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto en = parseDigits(b);
                        if (!en || *en < r.start) return RangeStatus::Invalid;
                        // The end is inclusive and may lie past the content: "990-2000" of 1000
                        // bytes gives e = 999 and length 10. size is above 0 here because the
                        // start is below it.
                        uint64_t e = std::min(*en, size - 1);
                        r.length = e - r.start + 1;
                    }
                    out.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    if (noOverlap && out.empty()) return RangeStatus::NoOverlap;
    return RangeStatus::Ok;
}

std::string typeByExtension(std::string_view name) {
    size_t slash = name.find_last_of('/');
    // Dropping the directories first keeps a dot in one of them from passing as an extension, as
    // in "conf.d/README".
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    static const std::pair<const char*, const char*> table[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (auto& [e, t] : table)
        if (ext == e) return t;
    return {};
}

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool isBinaryByte(unsigned char c) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, since they occur
    // in text. Bytes from 0x7F up count as text too.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool startsWith(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// An HTML tag signature: case-insensitive, then a space or ">".
bool htmlSig(std::string_view d, std::string_view tag) {
    if (d.size() < tag.size() + 1) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
        unsigned char c = d[i];
        // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48), so letters in the tag table must be
        // upper case. Other characters are compared exactly.
        if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
        if (c != (unsigned char)tag[i]) return false;
    }
    unsigned char after = d[tag.size()];
    return after == ' ' || after == '>';
}

}  // namespace

std::string detectContentType(std::string_view d) {
    d = d.substr(0, 512);
    // Only the markup checks skip leading whitespace; the binary signatures must start at the
    // first byte and use d.
    std::string_view t = d;
    while (!t.empty() && isWS(t.front())) t.remove_prefix(1);
    static const char* tags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                 "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    for (auto* tag : tags)
        if (htmlSig(t, tag)) return "text/html; charset=utf-8";
    if (startsWith(t, "<?xml")) return "text/xml; charset=utf-8";
    if (startsWith(d, "%PDF-")) return "application/pdf";
    if (startsWith(d, "%!PS-Adobe-")) return "application/postscript";
    if (startsWith(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (startsWith(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (startsWith(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL bytes. As a plain C string this pattern would end at once and
    // become an empty prefix, which matches every input.
    if (startsWith(d, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    if (startsWith(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
    if (startsWith(d, "BM")) return "image/bmp";
    if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) return "image/gif";
    // The size test also protects substr(), which throws when its offset lies past the end.
    if (d.size() >= 14 && startsWith(d, "RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
    if (startsWith(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
    if (startsWith(d, "\xFF\xD8\xFF")) return "image/jpeg";
    if (startsWith(d, "OggS\x00"sv)) return "application/ogg";
    if (startsWith(d, "ID3")) return "audio/mpeg";
    if (d.size() >= 12 && d.substr(4, 4) == "ftyp") return "video/mp4";
    if (startsWith(d, "\x1A\x45\xDF\xA3")) return "video/webm";
    if (startsWith(d, "wOFF")) return "font/woff";
    if (startsWith(d, "wOF2")) return "font/woff2";
    if (startsWith(d, "OTTO")) return "font/otf";
    if (startsWith(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
    if (startsWith(d, "\x1F\x8B\x08")) return "application/x-gzip";
    if (startsWith(d, "PK\x03\x04")) return "application/zip";
    if (startsWith(d, "Rar!\x1A\x07\x00"sv) || startsWith(d, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
    if (startsWith(d, "\x00\x61\x73\x6D"sv)) return "application/wasm";
    // No signature matched: one control byte makes it binary, otherwise it is plain text, as is
    // empty input.
    for (unsigned char c : d)
        if (isBinaryByte(c)) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

void serveFile(Request& r, ResponseWriter& w, const std::string& filePath) {
    auto file = platform::openForRead(filePath);
    if (!file) {
        if (platform::isNotFound(file.error())) notFound(w);
        else if (platform::isPermissionDenied(file.error())) writeError(w, "403 Forbidden", 403);
        else writeError(w, "500 Internal Server Error", 500);
        return;
    }
    serveOpenFile(r, w, *file, filePath);
}

void serveOpenFile(Request& r, ResponseWriter& w, const platform::File& file, std::string_view name) {
    auto info = file.info();
    if (!info) {
        writeError(w, "500 Internal Server Error", 500);
        return;
    }
    if (!info->isRegular()) {
        notFound(w);
        return;
    }
    SystemTime mod{};  // a time system_clock cannot hold counts as unknown
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(info->modTime.time_since_epoch()).count();
    // The upper bound is 2^33 seconds, about the year 2242. In nanoseconds that is roughly
    // 8.59e18, still within a signed 64-bit count (9.22e18).
    if (secs > 0 && secs < (int64_t(1) << 32) * 2) mod = info->modTime;
    Content c;
    c.file = &file;
    // Range checks, Content-Length and the amount sent all rest on this one reading of the size.
    c.size = info->size;
    serve(r, w, name, mod, c);
}

void serveContent(Request& r, ResponseWriter& w, std::string_view name, SystemTime modtime, std::string_view data) {
    Content c;
    c.data = data;
    c.size = data.size();
    serve(r, w, name, modtime, c);
}

// Stores a view, so the bytes must outlive the tree. Adding may move the entries, which
// invalidates pointers from find(), and nothing locks the list: finish adding before serving
// starts.
void MemoryTree::add(std::string path, std::string_view data, SystemTime modtime) {
    files_.emplace_back(std::move(path), File{data, modtime});
}

// Linear search for an exact match; if a path was added twice, the first entry wins.
const MemoryTree::File* MemoryTree::find(std::string_view path) const {
    for (auto& [p, f] : files_)
        if (p == path) return &f;
    return nullptr;
}

void MemoryTree::serve(Request& r, ResponseWriter& w, std::string_view path) const {
    const File* f = find(path);
    if (!f) {
        notFound(w);
        return;
    }
    serveContent(r, w, path, f->modtime, f->data);
}

}  // namespace velmio::http
