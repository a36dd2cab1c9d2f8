/*
 * Turns the text parts of HTTP messages into values and back, and holds the default behaviour of
 * the request and reply types. parseRequestTarget splits a target into a decoded path and a still
 * encoded query, which Request::query parses on first use and keeps. Body reads go through one
 * BodySource pointer, so a body in memory and one set from outside are read alike. Copies of a
 * deferred reply share one state, whose atomic flag lets a single completion through. Bad pairs in
 * queries and cookie lines are skipped one by one, while a bad target or date fails as a whole.
 */
#include "platform/http_types.hpp"

#include "platform/async_stream.hpp"
#include "platform/socket_io.hpp"

#include <boost/url/pct_string_view.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace velmio::http {

namespace {

// Folds ASCII letters only, by adding 32 ('A' 65 becomes 'a' 97), so the result does not depend on
// the locale and bytes above 127 must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 32 maps upper case onto lower case, so one range test covers both. The
    // neighbours stay outside: '@' becomes '`' and '[' becomes '{'.
    if ((c | 32) >= 'a' && (c | 32) <= 'z') return true;
    // strchr also finds the terminating zero of its string, so without the last test a NUL byte
    // would count as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Percent-decodes a query key or value, "+" as space; nothing on a bad escape.
std::optional<std::string> decodeQueryPart(std::string_view s) {
    auto pv = boost::urls::make_pct_string_view(s);
    if (!pv) return std::nullopt;
    // Without this option a "+" would stay a plus sign. An escaped plus, "%2B", still decodes to
    // "+".
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    return pv->decode(opt);
}

}  // namespace

// Checks the whole name before changing any of it, so a name is either fully rewritten or left as
// it was. Letters that do not start a word are lowered too: "WWW-authenticate" becomes
// "Www-Authenticate".
std::string canonicalHeaderKey(std::string_view name) {
    for (unsigned char c : name)
        if (!isTokenChar(c)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
        // The next letter is raised only right after a dash; the initial true does the same for
        // the first one.
        upper = c == '-';
    }
    return out;
}

std::string Headers::get(std::string_view name) const {
    for (auto& f : fields_)
        if (iequals(f.first, name)) return f.second;
    return {};
}

std::optional<std::string> Headers::find(std::string_view name) const {
    for (auto& f : fields_)
        if (iequals(f.first, name)) return f.second;
    return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& f : fields_)
        if (iequals(f.first, name)) out.push_back(f.second);
    return out;
}

bool Headers::has(std::string_view name) const {
    for (auto& f : fields_)
        if (iequals(f.first, name)) return true;
    return false;
}

// The new field goes to the end of the list, so replacing a value also changes its place in the
// order. The other fields keep theirs.
void Headers::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(canonicalHeaderKey(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
    fields_.emplace_back(canonicalHeaderKey(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::string Endpoint::str() const {
    // A colon occurs in IPv6 text but not in dotted IPv4, and the brackets keep the address apart
    // from the port.
    if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

// Splits on "&" and "=" before decoding, so an escaped "%26" or "%3D" ends up inside a key or
// value instead of cutting it. Repeated keys are all kept, in order.
QueryParams QueryParams::parse(std::string_view raw) {
    QueryParams q;
    while (!raw.empty()) {
        std::string_view piece = raw;
        size_t amp = raw.find('&');
        if (amp != std::string_view::npos) {
            piece = raw.substr(0, amp);
            raw.remove_prefix(amp + 1);
        } else {
            raw = {};
        }
        // Empty pieces come from "a=1&&b" or a trailing "&". Only a literal ";" drops the pair;
        // "%3B" passes and is decoded below.
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        std::string_view k = piece, v;
        // Only the first "=" separates, so "k=a=b" gives the key "k" and the value "a=b".
        size_t eq = piece.find('=');
        if (eq != std::string_view::npos) {
            k = piece.substr(0, eq);
            v = piece.substr(eq + 1);
        }
        auto dk = decodeQueryPart(k);
        auto dv = decodeQueryPart(v);
        if (!dk || !dv) continue;
        q.pairs_.emplace_back(std::move(*dk), std::move(*dv));
    }
    return q;
}

bool QueryParams::has(std::string_view key) const {
    for (auto& p : pairs_)
        if (p.first == key) return true;
    return false;
}

std::optional<std::string> QueryParams::find(std::string_view key) const {
    for (auto& p : pairs_)
        if (p.first == key) return p.second;
    return std::nullopt;
}

std::string QueryParams::get(std::string_view key) const { return find(key).value_or(""); }

std::vector<std::string> QueryParams::all(std::string_view key) const {
    std::vector<std::string> out;
    for (auto& p : pairs_)
        if (p.first == key) out.push_back(p.second);
    return out;
}

namespace {
// Space and comma are allowed here although they need quoting; Cookie::headerValue adds the
// quotes.
bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }
}  // namespace

// Bytes a cookie value cannot hold are dropped without an error: the value "a;b" is sent as "ab".
// The filter must run before the quotes are added, since it would remove them as well.
std::string Cookie::headerValue() const {
    std::string v;
    for (unsigned char c : value)
        if (validCookieValueByte(c)) v.push_back(char(c));
    if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
    std::string out = name + "=" + v;
    if (!path.empty()) out += "; Path=" + path;
    if (!domain.empty()) out += "; Domain=" + domain;
    // Tests whether maxAge is present, not its value, so a zero is still written. A negative value
    // such as -5 is written as 0.
    if (maxAge) out += fmt::format("; Max-Age={}", *maxAge > 0 ? *maxAge : 0);
    if (httpOnly) out += "; HttpOnly";
    if (secure) out += "; Secure";
    switch (sameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Unset: break;
    }
    return out;
}

// Accepts a name without "=" as a cookie with an empty value. For example, a=1; b="x y" gives the
// pairs (a, 1) and (b, x y).
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!line.empty()) {
        std::string_view part = line;
        size_t semi = line.find(';');
        if (semi != std::string_view::npos) {
            part = line.substr(0, semi);
            line.remove_prefix(semi + 1);
        } else {
            line = {};
        }
        part = trimOWS(part);
        if (part.empty()) continue;
        std::string_view name = part, val;
        size_t eq = part.find('=');
        if (eq != std::string_view::npos) {
            name = part.substr(0, eq);
            val = part.substr(eq + 1);
        }
        if (name.empty()) continue;
        bool ok = true;
        for (unsigned char c : name) ok = ok && isTokenChar(c);
        // The size test keeps a lone quote from serving as both ends, which would make size() - 2
        // wrap around. Such a value then fails the byte check. Quotes come off first because that
        // check refuses them.
        if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        for (unsigned char c : val) ok = ok && validCookieValueByte(c);
        if (ok) out.emplace_back(std::string(name), std::string(val));
    }
    return out;
}

// The parsed result is not refreshed, so rawQuery has to be final before the first call. The
// returned reference points into this request.
const QueryParams& Request::query() const {
    if (!query_) query_ = QueryParams::parse(rawQuery);
    return *query_;
}

// A request may carry several Cookie fields, so they are searched in arrival order. Each call
// parses them again, and the match is exact in case.
std::optional<std::string> Request::cookie(std::string_view name) const {
    for (auto& line : headers.values("Cookie"))
        for (auto& [k, v] : parseCookieHeader(line))
            if (k == name) return v;
    return std::nullopt;
}

namespace {
class StringBody : public BodySource {
public:
    explicit StringBody(std::string s) : data_(std::move(s)) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        // At the end data_.size() - pos_ is 0, so the read returns 0, which is the end mark
        // callers expect.
        size_t k = std::min(n, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t pos_ = 0;
};
}  // namespace

// Copies of the request share this body and its read position. The shared owner keeps the raw
// pointer in body_ valid for as long as one of them holds it.
void Request::setBody(std::string body) {
    contentLength = body.size();
    ownedBody_ = std::make_shared<StringBody>(std::move(body));
    body_ = ownedBody_.get();
}

Result<std::size_t> Request::readBody(char* buf, std::size_t n) {
    // A request without a source reads as an empty body. Asking for zero bytes also gives 0, so
    // that result does not prove the end was reached.
    if (!body_ || n == 0) return std::size_t(0);
    return body_->read(buf, n);
}

Result<std::string> Request::readBodyAll(std::size_t maxBytes) {
    std::string out;
    // Refuses by the declared length before reading anything. A body of exactly maxBytes is
    // accepted.
    if (contentLength && *contentLength > maxBytes) return Error::make("corpo della richiesta troppo grande");
    char buf[16384];
    for (;;) {
        auto r = readBody(buf, sizeof buf);
        if (!r) return r.error();
        if (*r == 0) break;
        // Counts what really arrives, for bodies that declare no length. Checking before the
        // append keeps out from growing past maxBytes.
        if (out.size() + *r > maxBytes) return Error::make("corpo della richiesta troppo grande");
        out.append(buf, *r);
    }
    return out;
}

// Copies through a buffer of at most 64 KiB using the virtual write(), so it works for a writer
// that overrides nothing. A length of 100000 takes at least two rounds, 65536 and then 34464 bytes
// when the reads are full; shorter reads just add rounds.
Error ResponseWriter::writeFile(platform::NativeFile fd, uint64_t offset, uint64_t length) {
    std::string buf(std::min<uint64_t>(length, 64 * 1024), '\0');
    while (length > 0) {
        auto n = platform::readFileAt(fd, buf.data(), size_t(std::min<uint64_t>(length, buf.size())), offset);
        if (!n) return n.error();
        // Zero bytes with length still left means the file is shorter than asked. Without this
        // exit the loop would never end.
        if (*n == 0) return Error::make("read: fine del file inattesa");
        if (auto e = write(std::string_view(buf.data(), *n))) return e;
        offset += *n;
        length -= *n;
    }
    return {};
}

// The default is a connection that cannot be handed over: it returns null and leaves the string
// untouched.
std::unique_ptr<platform::AsyncStream> Conn::takeStream(std::string&) { return nullptr; }

Result<std::shared_ptr<Conn>> ResponseWriter::hijack() {
    return Error::make("HTTP hijacking non supportato");
}

void ResponseRecorder::writeHeader(int s) {
    if (code == 0) code = s;
}

Error ResponseRecorder::write(std::string_view data) {
    if (code == 0) code = 200;
    body.append(data);
    return {};
}

// Shared by the copies of one DeferredReply; it lives until the last of them is gone.
struct DeferredReply::State {
    std::unique_ptr<Target> target;
    std::atomic<bool> done{false};
    ~State() {
        // Runs only if nobody completed the reply. The empty Finish tells the target to answer by
        // itself.
        if (!done.exchange(true)) target->complete({});
    }
};

// The target must not be null, since both complete() and the destructor of State call it without a
// test.
DeferredReply::DeferredReply(std::unique_ptr<Target> target) : state_(std::make_shared<State>()) {
    state_->target = std::move(target);
}

void DeferredReply::complete(const Finish& finish) const {
    // exchange sets the flag and reads its old value in one step, so of two threads calling
    // together only one sees false and goes on. A default-made object has no state and does
    // nothing.
    if (state_ && !state_->done.exchange(true)) state_->target->complete(finish);
}

// The target keeps a reference, so the recorder must outlive every copy of the returned object.
DeferredReply ResponseRecorder::deferReply() {
    struct Here final : DeferredReply::Target {
        explicit Here(ResponseRecorder& r) : rec(r) {}
        void complete(const DeferredReply::Finish& finish) override {
            if (finish) return finish(rec);
            rec.writeHeader(500);
            (void)rec.write("500 Internal Server Error\n");
        }
        ResponseRecorder& rec;
    };
    return DeferredReply(std::make_unique<Here>(*this));
}

// Handles "*", a path starting with "/" and the absolute form. When it returns false, host and
// rawQuery may already have been filled, and rawQuery is left alone when the target has no "?".
bool parseRequestTarget(std::string_view t, Request& req) {
    if (t == "*") {
        req.path.assign(1, '*');  // not = "*": g++ 12 warns falsely (-Wrestrict)
        return true;
    }
    if (t.empty()) return false;
    std::string_view rawPath = t;
    if (t.front() != '/') {
        // Absolute form: scheme "://" authority [path] ["?" query].
        size_t sep = t.find("://");
        if (sep == std::string_view::npos || sep == 0) return false;
        for (size_t i = 0; i < sep; ++i) {
            char c = t[i];
            // A scheme starts with a letter; digits, "+", "-" and "." are allowed only from the
            // second character on.
            bool ok = ((c | 32) >= 'a' && (c | 32) <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
            if (!ok) return false;
        }
        std::string_view rest = t.substr(sep + 3);
        size_t end = rest.find_first_of("/?");
        req.host = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        size_t q = rest.find('?');
        rawPath = rest.substr(0, q);
        if (q != std::string_view::npos) req.rawQuery = std::string(rest.substr(q + 1));
    } else {
        size_t q = t.find('?');
        if (q != std::string_view::npos) {
            req.rawQuery = std::string(t.substr(q + 1));
            rawPath = t.substr(0, q);
        }
    }
    auto pv = boost::urls::make_pct_string_view(rawPath);
    if (!pv) return false;
    // Decoded with default options, so "+" stays a plus in a path, unlike in a query.
    req.path = pv->decode();
    return true;
}

// The views point at string literals and stay valid for the whole run.
std::string_view statusText(int s) {
    switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
    }
}

std::string formatHTTPDate(SystemTime t) {
    using namespace std::chrono;
    // The calendar in UTC computed here, not by the C library (gmtime_r is
    // not on every system).
    auto secs = floor<seconds>(t);
    // floor rounds towards the past, so the time of day is not negative even before 1970: one
    // second before the epoch gives the previous day and 23:59:59.
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    static const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // c_encoding counts from Sunday as 0, matching dayNames, while months count from 1 and need
    // the minus one. The epoch itself prints as "Thu, 01 Jan 1970 00:00:00 GMT".
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", dayNames[weekday{day}.c_encoding()],
                       unsigned(ymd.day()), months[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

namespace {

// A tiny cursor for the fixed date layouts.
struct DateScan {
    std::string_view s;
    // Once false it stays false, so a caller can run a whole layout and test it once at the end.
    bool ok = true;
    void lit(std::string_view l) {
        if (ok && s.substr(0, l.size()) == l) s.remove_prefix(l.size());
        else ok = false;
    }
    // Stops after maxDigits even if more digits follow; the next lit() then fails on them. The
    // limit also keeps v small, at most 9999 for four digits.
    int num(int minDigits, int maxDigits) {
        int v = 0, n = 0;
        while (ok && n < maxDigits && !s.empty() && s[0] >= '0' && s[0] <= '9') {
            v = v * 10 + (s[0] - '0');
            s.remove_prefix(1);
            ++n;
        }
        if (n < minDigits) ok = false;
        return v;
    }
    // Matches case exactly and returns 0 for January, the numbering makeTime expects.
    int month() {
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (int i = 0; i < 12; ++i)
            if (s.substr(0, 3) == months[i]) {
                s.remove_prefix(3);
                return i;
            }
        ok = false;
        return 0;
    }
    // Takes any run of three or more letters; the name is not compared with the date.
    void word() {  // a day name
        size_t n = 0;
        while (n < s.size() && ((s[n] | 32) >= 'a' && (s[n] | 32) <= 'z')) ++n;
        if (n < 3) ok = false;
        s.remove_prefix(n);
    }
};

std::optional<SystemTime> makeTime(int y, int mon, int d, int h, int mi, int sec) {
    // system_clock counts nanoseconds: keep well inside its range.
    if (y < 1700 || y > 2200) return std::nullopt;
    // Hours, minutes and seconds have no lower bound here because num() cannot give a negative
    // number.
    if (mon < 0 || mon > 11 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    // A day past the month's end runs on into the next month and second 60
    // into the next minute, as timegm counts them.
    using namespace std::chrono;
    // Counting from the first of the month carries the overflow: 31 February 2023 is 1 February
    // plus 30 days, which is 3 March.
    sys_days date = sys_days(year(y) / month(unsigned(mon + 1)) / 1) + days(d - 1);
    auto at = date + hours(h) + minutes(mi) + seconds(sec);
    return SystemTime(duration_cast<SystemTime::duration>(at.time_since_epoch()));
}

}  // namespace

// Tries each layout from the start with a fresh scanner. The first one that fits the whole text
// decides, even when makeTime then refuses its values.
std::optional<SystemTime> parseHTTPDate(std::string_view str) {
    {  // Mon, 02 Jan 2006 15:04:05 GMT
        DateScan c{str};
        c.word();
        c.lit(", ");
        int d = c.num(2, 2);
        c.lit(" ");
        int mon = c.month();
        c.lit(" ");
        int y = c.num(4, 4);
        c.lit(" ");
        int h = c.num(2, 2);
        c.lit(":");
        int mi = c.num(2, 2);
        c.lit(":");
        int sec = c.num(2, 2);
        c.lit(" GMT");
        if (c.ok && c.s.empty()) return makeTime(y, mon, d, h, mi, sec);
    }
    {  // Monday, 02-Jan-06 15:04:05 GMT
        DateScan c{str};
        c.word();
        c.lit(", ");
        int d = c.num(2, 2);
        c.lit("-");
        int mon = c.month();
        c.lit("-");
        int y = c.num(2, 2);
        c.lit(" ");
        int h = c.num(2, 2);
        c.lit(":");
        int mi = c.num(2, 2);
        c.lit(":");
        int sec = c.num(2, 2);
        c.lit(" GMT");
        // Two-digit years split at 69: 68 means 2068 and 69 means 1969.
        if (c.ok && c.s.empty()) return makeTime(y < 69 ? 2000 + y : 1900 + y, mon, d, h, mi, sec);
    }
    {  // Mon Jan  2 15:04:05 2006
        DateScan c{str};
        c.word();
        c.lit(" ");
        int mon = c.month();
        c.lit(" ");
        // This layout pads a one-digit day with a space, so "Jan  2" has a second blank to skip
        // before num() reads one digit.
        if (!c.s.empty() && c.s[0] == ' ') c.s.remove_prefix(1);
        int d = c.num(1, 2);
        c.lit(" ");
        int h = c.num(2, 2);
        c.lit(":");
        int mi = c.num(2, 2);
        c.lit(":");
        int sec = c.num(2, 2);
        c.lit(" ");
        int y = c.num(4, 4);
        if (c.ok && c.s.empty()) return makeTime(y, mon, d, h, mi, sec);
    }
    return std::nullopt;
}

}  // namespace velmio::http
