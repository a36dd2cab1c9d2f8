// Streamed multipart/form-data reading.
#include "platform/multipart.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velmio::http {
namespace {

// A source handing out the input in pieces of a fixed size.
MultipartReader::Source pieces(std::string data, size_t piece) {
    // Data and position are shared, so copies of the returned source continue from one position
    // instead of each starting over.
    auto pos = std::make_shared<size_t>(0);
    auto d = std::make_shared<std::string>(std::move(data));
    return [d, pos, piece](char* buf, size_t n) -> Result<size_t> {
        // The smallest of the caller's room, the fixed piece and what is left. At the end this is
        // 0, which the reader takes as end of input.
        size_t k = std::min({n, piece, d->size() - *pos});
        std::memcpy(buf, d->data() + *pos, k);
        *pos += k;
        return k;
    };
}

// On success error is empty and the two lists have equal length. If a body breaks off, parts has
// one element more than bodies, because the part is stored before its body is read.
struct Parsed {
    std::vector<MultipartPart> parts;
    std::vector<std::string> bodies;
    std::string error;
};

Parsed readAll(MultipartReader mr, size_t readSize) {
    Parsed out;
    std::vector<char> buf(readSize);
    for (;;) {
        // Three outcomes: an error, false after the closing delimiter, or true with a new current
        // part.
        auto more = mr.next();
        if (!more) {
            out.error = more.error().text();
            return out;
        }
        if (!*more) return out;
        // Copied while this part is current, since the next round moves the reader on.
        out.parts.push_back(mr.part());
        std::string body;
        for (;;) {
            auto n = mr.read(buf.data(), buf.size());
            if (!n) {
                out.error = n.error().text();
                return out;
            }
            if (*n == 0) break;
            body.append(buf.data(), *n);
        }
        out.bodies.push_back(body);
    }
}

// Full of near misses: text before and after the parts, a body line that starts with the boundary
// but goes on, a line with bare dashes, a delimiter with trailing spaces, a file name holding a
// whole Windows path, and a line break inside the data.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "hello\r\n--XyZx not a delimiter\r\n-- nor this\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"iso\"; filename=\"C:\\\\Users\\\\a\\\\velmio.iso\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "ISO\r\nDATA\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(HttpMultipart, PartsHeadersAndBodiesAtEveryPieceSize) {
    // Small pieces cut the delimiters and headers at every position, while 100000 delivers the
    // input at once. With three read sizes this makes 18 runs that must all agree.
    for (size_t piece : {1, 2, 3, 7, 64, 100000}) {
        for (size_t readSize : {1, 5, 4096}) {
            auto p = readAll(MultipartReader(pieces(kBody, piece), "XyZ"), readSize);
            ASSERT_EQ(p.error, "") << piece << "/" << readSize;
            ASSERT_EQ(p.parts.size(), 2u);
            EXPECT_EQ(p.parts[0].formName, "note");
            EXPECT_EQ(p.parts[0].fileName, "");
            // The line break before a delimiter belongs to the delimiter, so the body ends at
            // "this" without it.
            EXPECT_EQ(p.bodies[0], "hello\r\n--XyZx not a delimiter\r\n-- nor this");
            EXPECT_EQ(p.parts[1].formName, "iso");
            // The quoted name unescapes to C:\Users\a\velmio.iso and only its last component is
            // kept, so a client's path never reaches the caller.
            EXPECT_EQ(p.parts[1].fileName, "velmio.iso");
            EXPECT_EQ(p.parts[1].headers.get("Content-Type"), "application/octet-stream");
            EXPECT_EQ(p.bodies[1], "ISO\r\nDATA");
        }
    }
}

TEST(HttpMultipart, SkippingPartsAndLfOnlyInput) {
    MultipartReader mr(pieces(kBody, 5), "XyZ");
    ASSERT_TRUE(*mr.next());
    ASSERT_TRUE(*mr.next());  // the first body is skipped unread
    EXPECT_EQ(mr.part().formName, "iso");
    auto end = mr.next();
    // The end of the parts is a successful result holding false, distinct from a failure.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    // Bare line feeds are accepted as line ends. The one before the closing delimiter is dropped
    // and the one inside the body stays, giving "x\ny".
    std::string lf = "--b\nContent-Disposition: form-data; name=a\n\nx\ny\n--b--\n";
    auto p = readAll(MultipartReader(pieces(lf, 3), "b"), 10);
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(p.bodies.size(), 1u);
    EXPECT_EQ(p.bodies[0], "x\ny");
}

TEST(HttpMultipart, BrokenInputFails) {
    struct Case {
        std::string input;
        const char* error;
    } cases[] = {
        {"--XyZ\r\nContent-Disposition: form-data; name=iso\r\n\r\npartial data", "multipart: fine inattesa dei dati"},
        {"--XyZ\r\nContent-Disposition: form-data", "multipart: fine inattesa dei dati"},
        {"no boundary at all\r\n", "multipart: fine inattesa dei dati"},
        {"--XyZ\r\nBad header line\r\n\r\nx\r\n--XyZ--", "multipart: intestazione della parte non valida"},
        // A delimiter followed by other text is body data, so the body never ends.
        {"--XyZ\r\n\r\nx\r\n--XyZ junk\r\n", "multipart: fine inattesa dei dati"},
        {"--XyZ\r\n" + std::string(70000, 'h') + "\r\n", "multipart: riga troppo lunga"},
    };
    for (auto& c : cases) {
        // Header faults come out of next() and cut bodies out of read(); readAll puts both in one
        // field. Pieces of 1000 bytes make the 70000-byte line build up over many reads before it
        // is refused.
        auto p = readAll(MultipartReader(pieces(c.input, 1000), "XyZ"), 100);
        // Only the first 60 characters are printed, because of that long line.
        EXPECT_EQ(p.error, c.error) << c.input.substr(0, 60);
    }
}

TEST(HttpMultipart, ForRequestChecksTheContentType) {
    Request r;
    // With no Content-Type at all, the error is the same kind of refusal as for a wrong type.
    EXPECT_EQ(MultipartReader::forRequest(r).error().text(), "richiesta non in formato multipart/form-data");
    r.headers.set("Content-Type", "application/json");
    EXPECT_FALSE(MultipartReader::forRequest(r));
    r.headers.set("Content-Type", "multipart/form-data");
    EXPECT_EQ(MultipartReader::forRequest(r).error().text(), "delimitatore multipart mancante");
    // The type is matched without regard to case and the quotes around the boundary are removed.
    r.headers.set("Content-Type", "Multipart/Form-Data; boundary=\"XyZ\"");
    // The body is set only now: the refusals above are decided from the header alone.
    r.setBody(kBody);
    auto mr = MultipartReader::forRequest(r);
    ASSERT_TRUE(mr);
    auto p = readAll(std::move(*mr), 4096);
    EXPECT_EQ(p.parts.size(), 2u);
}

TEST(HttpMultipart, MediaTypeParameters) {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    ASSERT_TRUE(parseMediaType("form-data; name=\"a\\\"b\"; filename*=UTF-8''%C3%A8.iso; filename=\"e.iso\"", type, params));
    EXPECT_EQ(type, "form-data");
    // Three parameters go in and two come out: the extended file name replaces the plain one, even
    // though the plain one comes later. Its %C3%A8 decodes to the two UTF-8 bytes expected below.
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0], (std::pair<std::string, std::string>{"name", "a\"b"}));
    EXPECT_EQ(params[1], (std::pair<std::string, std::string>{"filename", "\xC3\xA8.iso"}));
    // An unclosed quote, a repeated name and an empty value are each refused as a whole.
    EXPECT_FALSE(parseMediaType("form-data; name=\"open", type, params));
    EXPECT_FALSE(parseMediaType("form-data; name=a; name=b", type, params));
    EXPECT_FALSE(parseMediaType("", type, params));
}

}  // namespace
}  // namespace velmio::http
