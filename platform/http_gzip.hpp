#pragma once
// gzip coding of reply bodies (Content-Encoding: gzip), streamed.
#include <memory>
#include <string>
#include <string_view>

namespace velmio::http {

// True when an Accept-Encoding value admits gzip ("gzip", "x-gzip" or "*"
// with a non-zero q-value; an explicit "gzip;q=0" refuses it).
bool acceptsGzip(std::string_view acceptEncoding);

// True for the types worth compressing: JSON, HTML, CSS, JavaScript, SVG
// and plain text (images, archives and ISO files are compressed already).
bool compressibleType(std::string_view contentType);

// One gzip member, fed piece by piece.
class GzipEncoder {
public:
    GzipEncoder();
    ~GzipEncoder();
    GzipEncoder(const GzipEncoder&) = delete;
    GzipEncoder& operator=(const GzipEncoder&) = delete;

    // Compresses in; returns the coded bytes ready so far (may be empty).
    std::string push(std::string_view in);
    // Codes everything pushed so far so a reader can decode it now.
    std::string flush();
    // Ends the member; returns the last coded bytes.
    std::string finish();

private:
    std::string run(std::string_view in, int flush);
    struct State;
    std::unique_ptr<State> st_;
};

}  // namespace velmio::http
