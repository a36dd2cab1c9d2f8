/*
 * Builds complete replies on a ResponseWriter: JSON, plain text and redirects. The headers are set
 * first, then the status is written, then the body, and the outcome of body writes is ignored.
 * writeJSON turns its value into text before it touches a header, so an encoding failure is known
 * by then and shows as an empty body.
 */
#include "platform/http_reply.hpp"

#include "platform/json_text.hpp"

#include <fmt/format.h>

namespace velmio::http {

std::string jsonReplyText(const boost::json::value& value) {
    std::string body;
    try {
        body = json::encodeCompact(value);
    } catch (...) {
        // Empty can only mean failure, as a successful text ends in a line feed at least.
        return {};
    }
    body.push_back('\n');
    return body;
}

void writeJSONText(ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(status);
    // An empty body: the status is out, nothing sensible is left to send.
    if (!body.empty()) (void)w.write(body);
}

void writeJSON(ResponseWriter& w, int status, const boost::json::value& value) {
    writeJSONText(w, status, jsonReplyText(value));
}

void writeError(ResponseWriter& w, std::string_view message, int status) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(message);
    body.push_back('\n');
    (void)w.write(body);
}

void notFound(ResponseWriter& w) { writeError(w, "404 page not found", 404); }

namespace {
// Quotes are escaped too because redirect puts the result inside a double-quoted href.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Location must stay ASCII: bytes above 0x7f are percent-escaped.
std::string hexEscapeNonASCII(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        // Works byte by byte: a UTF-8 "é" is C3 A9 and becomes "%C3%A9". Existing percent signs
        // pass unchanged.
        if (c >= 0x80) out += fmt::format("%{:02X}", c);
        else out.push_back(char(c));
    }
    return out;
}
}  // namespace

void redirect(Request& r, ResponseWriter& w, std::string_view url, int status) {
    // Read before the headers change: a Content-Type set by the caller is kept and suppresses the
    // HTML body.
    bool hadCT = w.header().has("Content-Type");
    w.header().set("Location", hexEscapeNonASCII(url));
    if (!hadCT && (r.method == "GET" || r.method == "HEAD")) w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(status);
    if (!hadCT && r.method == "GET")
        (void)w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(status)));
}

}  // namespace velmio::http
