#pragma once
// Streamed multipart/form-data reading: parts one after the other, each
// with its headers, form field name and file name, and a body read piece
// by piece, so an upload of several gigabytes never sits in memory.
//
//   auto mr = MultipartReader::forRequest(req);
//   if (!mr) ...;                       // not a multipart body
//   for (;;) {
//       auto more = mr->next();
//       if (!more) ...;                 // malformed or cut off
//       if (!*more) break;              // no more parts
//       if (mr->part().formName != "iso") continue;
//       while (auto n = mr->read(buf, sizeof buf)) { if (!n) ...; if (*n == 0) break; ... }
//   }
#include "platform/error.hpp"
#include "platform/http_types.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmio::http {

struct MultipartPart {
    Headers headers;
    std::string formName;  // "name" of Content-Disposition
    // "filename" of Content-Disposition reduced to its last path element
    // (browsers on Windows used to send whole paths); "" when absent.
    std::string fileName;
};

class MultipartReader {
public:
    // Reads up to n bytes into buf; 0 at the end of the input.
    using Source = std::function<Result<std::size_t>(char*, std::size_t)>;

    MultipartReader(Source src, std::string boundary);

    // A reader over the request body. Fails when the Content-Type is not
    // multipart/form-data with a boundary.
    static Result<MultipartReader> forRequest(Request& r);

    // Moves to the next part, skipping what is left of the current one.
    // false when the closing delimiter was reached.
    Result<bool> next();
    const MultipartPart& part() const { return part_; }
    // The current part's body: up to n bytes, 0 at its end.
    Result<std::size_t> read(char* buf, std::size_t n);

private:
    enum class State { Start, Body, AfterBody, Done };

    Result<bool> fill();  // false at end of input
    Result<std::string> readLine(std::size_t limit);
    Error readPartHeaders();
    void compact();

    Source src_;
    std::string boundary_;
    std::string dashBoundary_;  // "--" + boundary
    std::string delim_;         // "\r\n--" + boundary ("\n--" for LF-only input)
    std::string buf_;
    std::size_t pos_ = 0;
    std::vector<char> chunk_;  // read buffer, allocated once
    bool eof_ = false;
    State state_ = State::Start;
    MultipartPart part_;
};

// Parses a media type with parameters ("multipart/form-data; boundary=x",
// "form-data; name=\"iso\"; filename=\"a.iso\""). The type and parameter
// names come back lower-cased; RFC 2231 "name*=UTF-8''..." values are
// decoded under the plain name. false when malformed.
bool parseMediaType(std::string_view v, std::string& type, std::vector<std::pair<std::string, std::string>>& params);

}  // namespace velmio::http
