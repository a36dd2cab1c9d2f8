/*
 * Splits a multipart body into parts while holding only a window of it in memory. fill() appends
 * chunks from the source to buf_, and pos_ marks the first byte not yet consumed; readLine() and
 * read() both advance it, so headers and bodies come from the same stream in order. state_ goes
 * from Start to Body when next() has read a part's headers, to AfterBody when read() meets the
 * delimiter, and back to Body or on to Done with the following next(). parseMediaType() serves
 * both the request's Content-Type and a part's Content-Disposition.
 */
#include "platform/multipart.hpp"

#include <algorithm>
#include <cstring>

namespace velmio::http {

namespace {

// Serves as the size of one source read and also as the consumed length above which compact()
// drops the front of buf_.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxHeaders = 1000;
constexpr std::size_t kMaxPreamble = 1 << 20;

// Setting bit 32 folds ASCII upper case onto lower case, so one range test covers both. NUL is
// excluded first because strchr would find the string's own terminator.
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 32) >= 'a' && (c | 32) <= 'z') return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isLWSP(char c) { return c == ' ' || c == '\t'; }

// Line ends are stripped from the back only, so a line returned by readLine() loses its CR LF
// here. The result is a view into s and lives no longer than its storage.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isLWSP(s.front())) s.remove_prefix(1);
    while (!s.empty() && (isLWSP(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only, independent of the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 32) >= 'a' && (c | 32) <= 'f') return (c | 32) - 'a' + 10;
    return -1;
}

// RFC 2231: charset'language'percent-encoded. Only UTF-8 and ASCII text is
// decoded; other charsets are refused.
bool decode2231(std::string_view v, std::string& out) {
    // For utf-8''a%20b the quotes are at 5 and 6, the language between them is empty and ignored,
    // and a%20b remains to decode.
    size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return false;
    size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    std::string cs = lower(v.substr(0, q1));
    if (cs != "utf-8" && cs != "us-ascii") return false;
    std::string_view enc = v.substr(q2 + 1);
    out.clear();
    for (size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] == '%') {
            // Both digits must be present, so a value ending in % or %2 is refused. %20 gives 2 *
            // 16 + 0 = 32, a space.
            if (i + 2 >= enc.size()) return false;
            int a = hexVal(enc[i + 1]);
            int b = hexVal(enc[i + 2]);
            if (a < 0 || b < 0) return false;
            out.push_back(char(a * 16 + b));
            i += 2;
        } else {
            out.push_back(enc[i]);
        }
    }
    return true;
}

}  // namespace

// Works through v from the front, cutting off each name, equals sign and value in turn. Stray or
// repeated semicolons are tolerated, but a plain parameter given twice is an error. On false, type
// and params may already hold part of the result, so callers must not use them.
bool parseMediaType(std::string_view v, std::string& type, std::vector<std::pair<std::string, std::string>>& params) {
    params.clear();
    size_t semi = v.find(';');
    type = lower(trim(v.substr(0, semi)));
    if (type.empty()) return false;
    for (unsigned char c : type)
        if (!isTokenChar(c) && c != '/') return false;
    if (semi == std::string_view::npos) return true;
    std::string_view rest = v.substr(semi + 1);
    // Decoded name* values wait here until the end, so that they win over a plain parameter of the
    // same name wherever the two stand in the text.
    std::vector<std::pair<std::string, std::string>> extended;
    while (true) {
        while (!rest.empty() && (isLWSP(rest.front()) || rest.front() == ';')) rest.remove_prefix(1);
        if (trim(rest).empty()) break;
        size_t k = 0;
        while (k < rest.size() && isTokenChar(static_cast<unsigned char>(rest[k]))) ++k;
        if (k == 0) return false;
        std::string key = lower(rest.substr(0, k));
        rest.remove_prefix(k);
        while (!rest.empty() && isLWSP(rest.front())) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '=') return false;
        rest.remove_prefix(1);
        while (!rest.empty() && isLWSP(rest.front())) rest.remove_prefix(1);
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            bool closed = false;
            while (!rest.empty()) {
                char c = rest.front();
                rest.remove_prefix(1);
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash makes the next character literal, which lets a quote stand inside
                // the value: "a\"b" gives a"b.
                if (c == '\\' && !rest.empty()) {
                    value.push_back(rest.front());
                    rest.remove_prefix(1);
                    continue;
                }
                value.push_back(c);
            }
            if (!closed) return false;
        } else {
            size_t n = 0;
            while (n < rest.size() && isTokenChar(static_cast<unsigned char>(rest[n]))) ++n;
            if (n == 0) return false;
            value = std::string(rest.substr(0, n));
            rest.remove_prefix(n);
        }
        while (!rest.empty() && isLWSP(rest.front())) rest.remove_prefix(1);
        if (!rest.empty() && rest.front() != ';') return false;
        // The star is a token character, so it was scanned as part of the name. A value that
        // cannot be decoded is dropped without failing the whole header, and the plain parameter,
        // if there is one, stays in force.
        if (key.back() == '*') {
            std::string dec;
            if (decode2231(value, dec)) extended.emplace_back(key.substr(0, key.size() - 1), std::move(dec));
            continue;
        }
        bool dup = false;
        for (auto& p : params) dup = dup || p.first == key;
        if (dup) return false;
        params.emplace_back(std::move(key), std::move(value));
    }
    for (auto& [k, v2] : extended) {
        const std::string& key = k;  // clang 14 cannot capture a structured binding
        auto it = std::find_if(params.begin(), params.end(), [&](auto& p) { return p.first == key; });
        if (it != params.end()) it->second = v2;
        else params.emplace_back(k, v2);
    }
    return true;
}

// The delimiters are built from the member boundary_, which is declared before them and so is
// already set; the argument has been moved from by then.
MultipartReader::MultipartReader(Source src, std::string boundary)
    : src_(std::move(src)), boundary_(std::move(boundary)), dashBoundary_("--" + boundary_),
      delim_("\r\n--" + boundary_) {}

Result<MultipartReader> MultipartReader::forRequest(Request& r) {
    auto ct = r.headers.find("Content-Type");
    if (!ct) return Error::make("richiesta non in formato multipart/form-data");
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    if (!parseMediaType(*ct, type, params) || type != "multipart/form-data")
        return Error::make("richiesta non in formato multipart/form-data");
    std::string boundary;
    for (auto& [k, v] : params)
        if (k == "boundary") boundary = v;
    if (boundary.empty()) return Error::make("delimitatore multipart mancante");
    // The reader keeps a reference to r, so the request must outlive it. The boundary keeps its
    // letter case, since parseMediaType lower-cases names but not parameter values.
    return MultipartReader([&r](char* b, std::size_t n) { return r.readBody(b, n); }, boundary);
}

// Erasing moves the remaining bytes to the front, so it waits until more than one chunk has been
// consumed instead of running after each small read. Positions and views into buf_ do not survive
// it.
void MultipartReader::compact() {
    if (pos_ > kReadChunk) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
}

// Adds one chunk to buf_, possibly moving its contents, so callers must search again from pos_
// afterwards. Once the source has returned 0 it is not asked again.
Result<bool> MultipartReader::fill() {
    if (eof_) return false;
    compact();
    if (chunk_.empty()) chunk_.resize(kReadChunk);
    auto n = src_(chunk_.data(), chunk_.size());
    if (!n) return n.error();
    // The clamp keeps append inside chunk_ should the source report more bytes than it was
    // offered.
    buf_.append(chunk_.data(), std::min(*n, chunk_.size()));
    if (*n == 0) {
        eof_ = true;
        return false;
    }
    return true;
}

// Returns the line with its line feed, so a successful result is not empty. The limit is tested
// only while no line feed is buffered: it bounds how much is collected in search of one, not the
// exact length of a line already there.
Result<std::string> MultipartReader::readLine(std::size_t limit) {
    for (;;) {
        size_t nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            std::string line = buf_.substr(pos_, nl + 1 - pos_);
            pos_ = nl + 1;
            return line;
        }
        if (buf_.size() - pos_ > limit) return Error::make("multipart: riga troppo lunga");
        auto more = fill();
        if (!more) return more.error();
        if (!*more) return Error::make("multipart: fine inattesa dei dati");
    }
}

// Reads up to and including the blank line, leaving pos_ on the first body byte. part_ is reset
// first so nothing of the previous part shows through.
Error MultipartReader::readPartHeaders() {
    part_ = MultipartPart{};
    std::vector<std::pair<std::string, std::string>> fields;
    size_t total = 0, count = 0;
    for (;;) {
        auto line = readLine(kMaxLine);
        if (!line) return line.error();
        total += line->size();
        // Both limits include folded lines and the closing blank line, and total counts line ends
        // too. They bound the whole block, where readLine() bounds only a single line.
        if (total > kMaxHeaderBytes || ++count > kMaxHeaders)
            return Error::make("multipart: intestazioni della parte troppo lunghe");
        std::string_view l = *line;
        if (trim(l).empty() && (l == "\r\n" || l == "\n")) break;
        if (isLWSP(l.front())) {
            // A folded line continues the previous header.
            if (fields.empty()) return Error::make("multipart: intestazione della parte non valida");
            fields.back().second += " " + std::string(trim(l));
            continue;
        }
        size_t colon = l.find(':');
        if (colon == std::string_view::npos || colon == 0) return Error::make("multipart: intestazione della parte non valida");
        std::string_view key = l.substr(0, colon);
        for (unsigned char c : key)
            if (!isTokenChar(c)) return Error::make("multipart: intestazione della parte non valida");
        fields.emplace_back(std::string(key), std::string(trim(l.substr(colon + 1))));
    }
    for (auto& [k, v] : fields) part_.headers.add(k, std::move(v));
    if (auto cd = part_.headers.find("Content-Disposition")) {
        std::string type;
        std::vector<std::pair<std::string, std::string>> params;
        // A missing or malformed Content-Disposition does not fail the part; its formName and
        // fileName just stay empty.
        if (parseMediaType(*cd, type, params) && type == "form-data") {
            for (auto& [k, v] : params) {
                if (k == "name") part_.formName = v;
                if (k == "filename") {
                    // Either slash separates path elements: dir/a.iso becomes a.iso. Without one
                    // the whole value is kept.
                    size_t cut = v.find_last_of("/\\");
                    part_.fileName = cut == std::string::npos ? v : v.substr(cut + 1);
                }
            }
        }
    }
    return {};
}

Result<bool> MultipartReader::next() {
    if (state_ == State::Done) return false;
    // Draining the rest through read() is what finds the next delimiter and sets AfterBody, so the
    // code below continues right behind it.
    if (state_ == State::Body) {
        char sink[16384];
        for (;;) {
            auto n = read(sink, sizeof sink);
            if (!n) return n.error();
            if (*n == 0) break;
        }
    }
    if (state_ == State::Start) {
        size_t skipped = 0;
        for (;;) {
            auto line = readLine(kMaxLine);
            if (!line) return line.error();
            std::string_view l = *line;
            // The opening delimiter line decides the line ends for the whole body. When it ends in
            // a bare LF, delim_ is rebuilt without the CR, since read() would otherwise not find
            // the later delimiters.
            bool lfOnly = l.size() < 2 || l[l.size() - 2] != '\r';
            std::string_view t = trim(l);
            if (t == dashBoundary_) {
                if (lfOnly) delim_ = "\n--" + boundary_;
                break;
            }
            // A closing delimiter in first place is a valid form with no parts.
            if (t == dashBoundary_ + "--") {
                state_ = State::Done;
                return false;
            }
            skipped += l.size();
            if (skipped > kMaxPreamble) return Error::make("multipart: delimitatore iniziale non trovato");
        }
    } else {
        // Right after a delimiter: "--" closes the body, else the line ends.
        while (buf_.size() - pos_ < 2) {
            auto more = fill();
            if (!more) return more.error();
            if (!*more) return Error::make("multipart: fine inattesa dei dati");
        }
        // Two bytes are enough to tell the closing "--" from a line end. Whatever follows the
        // closing delimiter is left unread.
        if (buf_.compare(pos_, 2, "--") == 0) {
            state_ = State::Done;
            return false;
        }
        auto line = readLine(kMaxLine);
        if (!line) return line.error();
        if (!trim(*line).empty()) return Error::make("multipart: riga del delimitatore non valida");
    }
    // The state changes only after the headers are complete, so read() returns 0 if they fail.
    if (Error e = readPartHeaders()) return e;
    state_ = State::Body;
    return true;
}

// Hands out body bytes that cannot belong to a delimiter, and refills when it cannot tell. A call
// with n of 0 also returns 0, so callers need a non-empty buffer to recognise the end of the part.
// A count below n is normal and does not mean the end.
Result<std::size_t> MultipartReader::read(char* out, std::size_t n) {
    if (state_ != State::Body || n == 0) return std::size_t(0);
    for (;;) {
        std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
        size_t i = avail.find(delim_);
        if (i != std::string_view::npos) {
            if (i > 0) {
                // Only the bytes ahead of the candidate go out; the next call then finds it at
                // offset 0 and judges it.
                size_t k = std::min(n, i);
                std::memcpy(out, avail.data(), k);
                pos_ += k;
                return k;
            }
            // A delimiter starts here: it counts only when followed by "--"
            // or by white space up to the line end.
            std::string_view after = avail.substr(delim_.size());
            size_t j = 0;
            while (j < after.size() && isLWSP(after[j])) ++j;
            bool decided = false, isDelim = false;
            if (after.size() >= 2 && after.substr(0, 2) == "--") {
                decided = isDelim = true;
            } else if (after.size() == 1 && after[0] == '-') {
                decided = false;  // "--" may still come
            } else if (j < after.size()) {
                decided = true;
                isDelim = after[j] == '\n' || (after[j] == '\r' && (j + 1 >= after.size() || after[j + 1] == '\n'));
                // A CR as the last buffered byte could still be followed by LF or by something
                // else, so the decision waits for more input.
                if (after[j] == '\r' && j + 1 >= after.size()) decided = false;
            }
            if (decided) {
                if (isDelim) {
                    pos_ += delim_.size();
                    state_ = State::AfterBody;
                    return std::size_t(0);
                }
                // Body bytes that merely look like a delimiter.
                size_t nextCand = avail.find(delim_, 1);
                // The search starts at 1 because the candidate at 0 has been ruled out. Bytes go
                // out up to the next candidate, or up to a tail that might begin one.
                size_t k = std::min(n, nextCand == std::string_view::npos ? avail.size() : nextCand);
                if (nextCand == std::string_view::npos && avail.size() >= delim_.size())
                    k = std::min(k, avail.size() - (delim_.size() - 1));
                // A result of 0 would tell the caller that the body has ended, so at least one
                // byte goes out.
                k = std::max<size_t>(k, 1);
                std::memcpy(out, avail.data(), k);
                pos_ += k;
                return k;
            }
            // Stops endless white space after a delimiter from growing buf_ without bound.
            if (after.size() > kMaxLine) return Error::make("multipart: riga del delimitatore non valida");
        } else if (avail.size() >= delim_.size()) {
            // Keep back what could be the start of a delimiter.
            size_t safe = avail.size() - (delim_.size() - 1);
            size_t k = std::min(n, safe);
            std::memcpy(out, avail.data(), k);
            pos_ += k;
            return k;
        }
        auto more = fill();
        if (!more) return more.error();
        // A body must be closed by a delimiter, so input that ends here is an error and not a
        // short last part.
        if (!*more) return Error::make("multipart: fine inattesa dei dati");
    }
}

}  // namespace velmio::http
