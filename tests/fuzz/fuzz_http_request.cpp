// The request-side parsers written here (not Beast's): request targets,
// query strings, cookies, Range headers, HTTP dates, path cleaning, the
// route table and content sniffing. Checks the invariants callers rely on.
#include "platform/http_router.hpp"
#include "platform/http_static.hpp"
#include "platform/http_types.hpp"

#include <string>
#include <vector>

namespace h = velmio::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);

    h::Request req;
    req.method = "GET";
    if (h::parseRequestTarget(s, req)) {
        (void)req.query().get("mac");
        std::string clean = h::cleanPath(req.path);
        if (clean.empty() || clean[0] != '/') __builtin_trap();
        // Cleaning must be idempotent: a path that changed again on a second pass would have no
        // settled form to route or redirect to.
        if (h::cleanPath(clean) != clean) __builtin_trap();
        if (clean.find("//") != std::string::npos || clean.find("/../") != std::string::npos) __builtin_trap();
        h::Mux mux;
        mux.handle("/boot/", [](h::Request&, h::ResponseWriter& w) { (void)w.write("b"); });
        mux.handle("/healthz", [](h::Request&, h::ResponseWriter& w) { (void)w.write("ok"); });
        h::ResponseRecorder w;
        mux(req, w);
        // Neither handler sets a status of its own, so the accepted outcomes are a served route, a
        // redirect and no match.
        if (w.code != 200 && w.code != 301 && w.code != 404) __builtin_trap();
        if (w.code == 301 && w.headers.get("Location").empty()) __builtin_trap();
    }
    (void)h::QueryParams::parse(s);
    (void)h::parseCookieHeader(s);
    (void)h::parseHTTPDate(s);
    (void)h::detectContentType(s);
    (void)h::escapePath(s);

    // The sizes cover empty content, where any returned range would trap, a single byte, a small
    // body and a length beyond 32 bits.
    for (uint64_t total : {uint64_t(0), uint64_t(1), uint64_t(10), uint64_t(1) << 40}) {
        std::vector<h::ByteRange> ranges;
        // The length is compared with total - start because start + length could wrap around;
        // start is checked first, so the subtraction cannot. With total 10 and start 4, at most 6
        // bytes may follow.
        if (h::parseRange(s, total, ranges) == h::RangeStatus::Ok)
            for (auto& r : ranges)
                if (r.length == 0 || r.start >= total || r.length > total - r.start) __builtin_trap();
    }

    // A whole request served from memory with the fuzzed header values.
    h::Request r2;
    // The parity of the input size picks the method, so both get exercised without spending an
    // input byte.
    r2.method = size % 2 ? "GET" : "HEAD";
    r2.headers.add("Range", s);
    r2.headers.add("If-Range", s);
    r2.headers.add("If-Modified-Since", s);
    h::ResponseRecorder w2;
    h::serveContent(r2, w2, s, std::chrono::system_clock::from_time_t(1000000000), "0123456789");
    // The content is ten bytes long, so a partial answer is expected to hold between one and ten.
    if (w2.code == 206 && (w2.body.empty() || w2.body.size() > 10)) __builtin_trap();
    return 0;
}
