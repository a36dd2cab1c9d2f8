#pragma once
// The HTTP/1.1 server.
//
// Threads. All network I/O runs on the runtime's I/O threads; each new
// connection goes to the one with the fewest connections
// (platform::leastLoadedIoContext()) and has its own strand there, so its
// I/O is serialised without locks and idle connections cost no thread.
// Handlers do not run there: each request goes to the bounded blocking pool
// (platform::postBlocking) and waits for a free thread, so a handler may
// block on disk, the store or an ISO extraction without delaying I/O. A
// request body of up to 1 MiB is read into memory before its handler runs;
// handlers of larger bodies stream them and share a lane of half the pool.
// The writer and the body reader a handler gets turn its blocking calls
// into operations on the connection's strand and wait for them; up to
// 1 MiB of reply, and file ranges on plain TCP (sendfile), are sent after
// the handler returned, so a slow reader holds no thread.
//
// Behaviour: keep-alive (HTTP/1.1, and HTTP/1.0 with "Connection:
// keep-alive"); a per-server header timeout counted from the connection's
// start for the first request (including a TLS handshake) and from the
// first byte for later ones, after which the connection is closed without
// reply; a body or reply that stalls for stallTimeout closes it too; after
// a reply that left a large body unread the server reads and drops what
// the client still sends for a while, so the client sees the reply;
// malformed requests get 400 "400 Bad Request" (431 for oversized
// headers) and the connection is closed; "Expect: 100-continue" is
// answered when the handler first reads the body; replies without a
// declared length get one when the handler ends within 64 KiB, otherwise
// they are chunked (HTTP/1.1) or delimited by closing the connection
// (HTTP/1.0); a reply without a Content-Type gets one sniffed from its
// first bytes; accepted sockets get TCP_NODELAY.
//
// Use:
//   http::Mux mux;
//   mux.handle("/healthz", [](http::Request&, http::ResponseWriter& w) { (void)w.write("ok\n"); });
//   auto l = http::listenTCP("0.0.0.0:8080");
//   if (!l) { if (l.error().sysCode() == EADDRINUSE) ...try the next port... }
//   auto srv = std::make_shared<http::Server>(mux, http::ServerOptions{std::chrono::seconds(10)});
//   srv->serve(std::move(*l));   // background; srv->close() ends it
//
// A listener that sorts plain and TLS connections on one port accepts on
// Listener::acceptor() itself, each socket on a strand of its own
// (async_accept(asio::make_strand(platform::leastLoadedIoContext()), ...)), peeks the first byte (async_receive with message_peek under a
// timer), then calls serveTLSConnection(sock, ctx) (see http_tls.hpp) or
// serveConnection(sock), and registers onClose() to close its acceptor
// when the server closes.
#include "platform/error.hpp"
#include "platform/http_types.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace velmio::http {

namespace detail {
struct ServerCore;
}

// A bound, listening TCP socket on a strand of one of the runtime's io_contexts.
class Listener {
public:
    Listener() = default;
    explicit Listener(std::unique_ptr<boost::asio::ip::tcp::acceptor> acc) : acc_(std::move(acc)) {}
    explicit operator bool() const { return acc_ != nullptr; }
    uint16_t port() const;
    // For a custom accept loop (the console's plain/TLS sorting listener).
    boost::asio::ip::tcp::acceptor& acceptor() { return *acc_; }
    // Closes the socket from any thread and waits until it is closed.
    void close();

private:
    friend class Server;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acc_;
};

// Listens on "ip:port" (IPv4, "0.0.0.0:8080"; port 0 picks a free port).
// Errors read "listen tcp 0.0.0.0:8080: bind: address already in use";
// sysCode() gives the errno (EADDRINUSE for a taken port).
Result<Listener> listenTCP(std::string_view address);

struct ServerOptions {
    // Time allowed to read a request's header; zero means no limit.
    std::chrono::milliseconds headerTimeout{0};
    // A request body or reply that moves no byte for this long (the
    // client stopped sending or reading) ends the connection; transfers
    // that keep moving are never cut. Zero means no limit.
    std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
    // gzip for replies of textual types (JSON, HTML, CSS, JavaScript, SVG,
    // plain text) when the request's Accept-Encoding takes it; never for
    // file replies, byte ranges, HEAD or replies already coded. Replies of
    // those types carry "Vary: Accept-Encoding" either way.
    bool compressReplies = false;
    // Longest request header accepted (431 beyond it).
    std::size_t maxHeaderBytes = 1 << 20;
};

// One HTTP server: a handler and the connections it serves. Not copyable;
// keep it in a shared_ptr when several owners need it. Destroying it
// closes it.
class Server {
public:
    explicit Server(Handler handler, ServerOptions opts = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts connections from l in the background until close(); returns
    // at once. Temporary accept failures (out of file descriptors) are
    // retried after a short pause.
    void serve(Listener l);
    // Serves a connection accepted elsewhere. alreadyRead holds bytes taken
    // from the socket before (they are read first).
    void serveConnection(boost::asio::ip::tcp::socket sock, std::string alreadyRead = {});
    // Serves a connection as a TLS server session: the handshake runs under
    // the header timeout and its requests have Request::secure set. The
    // socket must not have been read (peeking is fine).
    void serveTLSConnection(boost::asio::ip::tcp::socket sock, std::shared_ptr<boost::asio::ssl::context> tls);
    // Called once by close() (for example to close a custom listener).
    void onClose(std::function<void()> fn);
    // Closes the listeners and every connection at once (requests in
    // progress see their writes fail) and waits until the handlers still
    // running have returned, so what they use may go away afterwards;
    // taken-over connections are left alone. Listening ports are free when
    // it returns. Idempotent.
    void close();
    bool closed() const;

private:
    std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace velmio::http
