#pragma once
// The request and reply types seen by HTTP handlers. They carry no Asio or
// Beast types, so handler code compiles quickly and can be unit-tested with
// ResponseRecorder and a Request built by hand.
//
// A handler is a plain function: Handler(Request&, ResponseWriter&). The
// server runs every handler on a thread of its own handler pool, so a
// handler may block (save the store, read files, extract an ISO) without
// stalling other connections; see http_server.hpp. A handler whose reply
// waits for work that others share (a save) may instead defer it and
// return (ResponseWriter::deferReply), so that the wait holds no thread.
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/timefmt.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmio::platform {
class AsyncStream;
}

namespace velmio::http {

// Header fields in arrival order. Names compare case-insensitively and are
// stored in canonical form ("content-type" -> "Content-Type").
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // First value of the field, or "" when absent.
    std::string get(std::string_view name) const;
    // First value of the field, or nothing when absent.
    std::optional<std::string> find(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
    bool has(std::string_view name) const;
    // Replaces every field of that name with one value.
    void set(std::string_view name, std::string value);
    void add(std::string_view name, std::string value);
    void remove(std::string_view name);
    void clear() { fields_.clear(); }
    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

// "content-type" -> "Content-Type"; names with bytes outside the token set
// are returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// An IP address with a port.
struct Endpoint {
    std::string ip;  // dotted IPv4 or IPv6 text, without brackets
    uint16_t port = 0;
    // "192.0.2.1:80", "[::1]:80".
    std::string str() const;
};

// Query parameters of a URL, decoded the way HTML forms encode them:
// percent escapes are decoded and "+" is a space. A key written without
// "=" ("?active_user") is present with an empty value, exactly as
// "?active_user=". Pairs with a bad percent escape or a ";" are dropped.
class QueryParams {
public:
    static QueryParams parse(std::string_view rawQuery);

    bool has(std::string_view key) const;
    // First value of the key, or nothing when the key is absent.
    std::optional<std::string> find(std::string_view key) const;
    // First value of the key, or "" when absent.
    std::string get(std::string_view key) const;
    std::vector<std::string> all(std::string_view key) const;
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// A cookie as sent in Set-Cookie.
struct Cookie {
    enum class SameSite { Unset, Lax, Strict, None };
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    // Max-Age attribute: nothing leaves it out; 0 or less writes "Max-Age=0"
    // (delete at once).
    std::optional<int> maxAge;
    bool httpOnly = false;
    bool secure = false;
    SameSite sameSite = SameSite::Unset;

    // The Set-Cookie value: "name=value; Path=/; Max-Age=0; HttpOnly; SameSite=Lax".
    std::string headerValue() const;
};

// Cookies of a Cookie header value, in order; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view value);

// Reads the request body piece by piece.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Up to n bytes into buf; 0 at the end of the body.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

class Request {
public:
    std::string method;   // "GET", exactly as sent
    std::string target;   // request-target as sent: "/a%20b?x=1"
    std::string path;     // decoded path: "/a b"
    std::string rawQuery; // text after "?", not decoded
    int version = 11;     // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    std::string host;     // Host header (or the authority of an absolute target)
    Endpoint localAddr;   // our side of the connection
    Endpoint remoteAddr;  // the client's side
    bool secure = false;  // arrived over TLS
    // Declared body length; nothing for a chunked body of unknown length.
    std::optional<uint64_t> contentLength = 0;

    // Parsed lazily from rawQuery.
    const QueryParams& query() const;
    std::string header(std::string_view name) const { return headers.get(name); }
    // Value of the first cookie with that name.
    std::optional<std::string> cookie(std::string_view name) const;

    // Streams the body: up to n bytes, 0 at its end.
    Result<std::size_t> readBody(char* buf, std::size_t n);
    // The whole body; fails with "corpo della richiesta troppo grande" when
    // it is longer than maxBytes.
    Result<std::string> readBodyAll(std::size_t maxBytes);

    // Gives the request a body held in memory (tests, internal callers).
    void setBody(std::string body);
    // Used by the server: the body is read from the connection.
    void setBodySource(BodySource* src) { body_ = src; }

private:
    BodySource* body_ = nullptr;
    std::shared_ptr<BodySource> ownedBody_;
    mutable std::optional<QueryParams> query_;
};

// A connection taken over from the server (WebSocket). Blocking calls; one
// thread may read while others write; close() may be called from any
// thread, more than once, and wakes blocked calls.
class Conn {
public:
    virtual ~Conn() = default;
    // Bytes the server had already read past the request come first.
    // Returns 0 at the end of the stream.
    virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
    // Writes all bytes (a whole write is never interleaved with another).
    virtual Error write(std::string_view data) = 0;
    virtual Error close() = 0;
    virtual Endpoint localAddr() const = 0;
    virtual Endpoint remoteAddr() const = 0;
    virtual bool secure() const = 0;

    // Hands the connection to code that drives it with asynchronous
    // operations on the runtime, so that nothing holds a thread while it
    // waits (platform/async_stream.hpp): the stream, whose executor is the
    // connection's strand, and in alreadyRead the bytes read past the
    // request that read() has not returned yet. Afterwards the calls above
    // fail and closing is the stream's. Empty when this connection cannot
    // be handed over.
    virtual std::unique_ptr<platform::AsyncStream> takeStream(std::string& alreadyRead);
};

class ResponseWriter;

// The end of a reply that waits for work done elsewhere (a save that other
// threads write): see ResponseWriter::deferReply. Copies share one reply.
class DeferredReply {
public:
    // Writes the reply; a short one (what it writes is buffered whole).
    using Finish = std::function<void(ResponseWriter&)>;
    // What a writer does with the finished reply.
    class Target {
    public:
        virtual ~Target() = default;
        // Called once, from any thread: has the reply written with finish
        // (a 500 when it is empty) and lets it go.
        virtual void complete(const Finish& finish) = 0;
    };

    DeferredReply() = default;
    explicit DeferredReply(std::unique_ptr<Target> target);
    explicit operator bool() const { return bool(state_); }
    // Finishes the reply: finish runs once, on this thread or on one of the
    // connection's, and must not block. Only the first call counts. When
    // the last copy goes without a call, the reply is a 500.
    void complete(const Finish& finish) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Writes one reply. Headers may change until the status is written; the
// first write() sends a 200 when no status was written.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    virtual Headers& header() = 0;
    // Sets the status; later calls are ignored.
    virtual void writeHeader(int status) = 0;
    virtual Error write(std::string_view data) = 0;
    // Sends length bytes of the open file fd from offset (sendfile on plain
    // TCP). The caller keeps fd open and closes it.
    virtual Error writeFile(platform::NativeFile fd, uint64_t offset, uint64_t length);
    // Sends what is buffered now.
    virtual Error flush() { return {}; }
    // Takes over the connection; afterwards the server no longer touches it
    // and this writer must not be used. Fails when the writer does not
    // support it or the reply has started.
    virtual Result<std::shared_ptr<Conn>> hijack();
    virtual bool canHijack() const { return false; }

    // The status written so far (0 before writeHeader or write).
    virtual int status() const = 0;

    // Lets the handler return before the reply is written, so that its
    // thread serves others while the reply waits for work done elsewhere.
    // The writer is then the returned object's: the handler no longer
    // touches it (nor the request), and the reply is written and sent when
    // complete() is called. Empty when this writer cannot wait so: the
    // handler then answers before it returns, as usual.
    virtual DeferredReply deferReply() { return {}; }

    void setCookie(const Cookie& c) { header().add("Set-Cookie", c.headerValue()); }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// A ResponseWriter that keeps the reply in memory, for tests.
class ResponseRecorder : public ResponseWriter {
public:
    Headers& header() override { return headers; }
    void writeHeader(int s) override;
    Error write(std::string_view data) override;
    int status() const override { return code; }
    // Finishes the reply on the thread that completes it.
    DeferredReply deferReply() override;

    int code = 0;
    Headers headers;
    std::string body;
};

// Splits a request-target into req.path (decoded), req.rawQuery and, for
// an absolute target ("http://h/x"), req.host. false when malformed (a bad
// percent escape, an unparsable absolute URL).
bool parseRequestTarget(std::string_view target, Request& req);

// Reason phrase of a status code ("Not Found"); "" for unknown codes.
std::string_view statusText(int status);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHTTPDate(SystemTime t);
// Parses the three forms of RFC 9110 (IMF-fixdate, RFC 850, asctime).
std::optional<SystemTime> parseHTTPDate(std::string_view s);

}  // namespace velmio::http
