/*
 * Negotiates and produces gzip bodies. acceptsGzip reads the client's list of codings and
 * compressibleType the reply's media type; neither keeps state. A GzipEncoder holds one zlib
 * stream: push, flush and finish all go through run, which returns the coded bytes as a string, to
 * be sent in call order. finish comes last, since it writes the trailer.
 */
#include "platform/http_gzip.hpp"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace velmio::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7f
// can be.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The q-value of one list member's parameters ("q=0.5"); 1 when absent.
double qValue(std::string_view params) {
    // Walks the parameters until a q is found: "level=1; q=0.5" skips the first and returns 0.5. A
    // q without a number counts as 1.
    while (!params.empty()) {
        size_t semi = params.find(';');
        std::string_view p = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            // strtod needs a terminating null, which a string_view does not promise, hence the
            // copy.
            std::string v(trim(p.substr(2)));
            char* end = nullptr;
            double q = std::strtod(v.c_str(), &end);
            return end == v.c_str() ? 1.0 : q;
        }
    }
    return 1.0;
}

}  // namespace

bool acceptsGzip(std::string_view value) {
    bool wildcard = false, named = false, allowed = false;
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view coding = trim(item.substr(0, semi));
        double q = semi == std::string_view::npos ? 1.0 : qValue(item.substr(semi + 1));
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
            named = true;
            allowed = q > 0;
        } else if (coding == "*") {
            wildcard = q > 0;
        }
    }
    // A named gzip outranks the wildcard in either order: "*, gzip;q=0" gives false, while "*"
    // alone gives true. An empty value gives false.
    return named ? allowed : wildcard;
}

bool compressibleType(std::string_view contentType) {
    std::string_view t = trim(contentType.substr(0, contentType.find(';')));
    static constexpr std::string_view kTypes[] = {"application/json", "text/html", "text/css", "text/javascript",
                                                  "application/javascript", "image/svg+xml", "text/plain"};
    for (auto k : kTypes)
        if (iequals(t, k)) return true;
    return false;
}

struct GzipEncoder::State {
    // Zeroed so that deflateInit2 finds null allocators and uses zlib's own.
    z_stream z{};
    bool done = false;
};

GzipEncoder::GzipEncoder() : st_(std::make_unique<State>()) {
    // windowBits 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&st_->z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: deflateInit2");
}

GzipEncoder::~GzipEncoder() { deflateEnd(&st_->z); }

std::string GzipEncoder::push(std::string_view in) { return run(in, Z_NO_FLUSH); }

std::string GzipEncoder::flush() { return run({}, Z_SYNC_FLUSH); }

std::string GzipEncoder::finish() {
    if (st_->done) return {};
    st_->done = true;
    return run({}, Z_FINISH);
}

std::string GzipEncoder::run(std::string_view in, int flush) {
    std::string out;
    auto& z = st_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    char buf[16384];
    // Each turn offers the whole 16384-byte buffer again. 40000 coded bytes leave as 16384, 16384
    // and 7232; a full buffer means more may be waiting, so the loop goes on.
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        int rc = deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
        if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) break;
        if (z.avail_out != 0 && z.avail_in == 0) break;  // all input taken, output drained
    }
    return out;
}

}  // namespace velmio::http
