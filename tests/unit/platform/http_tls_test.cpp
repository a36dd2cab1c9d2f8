// TLS sessions handed to the server by a custom listener.
#include "console/tls_cert.hpp"
#include "platform/http_server.hpp"
#include "platform/http_tls.hpp"
#include "platform/runtime.hpp"
#include "http_test_client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmio::http {
namespace {

// A file that cannot be opened gives an empty string rather than an error, so a wrong path only
// shows once the text is used.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class HttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side out of each other's directory;
        // within one process, TearDown clears it before the next test makes it again.
        dir = std::filesystem::temp_directory_path() / ("velmio_http_tls_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // The console's own generator (an ECDSA P-256 pair), so no openssl
        // program is needed.
        auto pair = ensureConsoleTLSCert(dir.string(), [](const std::string&, const std::string&) {});
        // A fatal failure here returns before pair is dereferenced, and GoogleTest then skips the
        // test body but still runs TearDown.
        ASSERT_TRUE(pair) << pair.error().text();
        cert = readFile(pair->certPath);
        // The certificate path comes from the result, but the key path is spelled out, so this
        // line depends on the generator's tls/console.key layout.
        key = readFile(dir / "tls" / "console.key");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string cert, key;
};

TEST_F(HttpTls, HandedOverSessionIsSecureAndSpeaksHttp11) {
    auto ctx = makeTLSServerContext(cert, key);
    ASSERT_TRUE(ctx) << ctx.error().text();
    EXPECT_FALSE(makeTLSServerContext(cert, "not a key"));

    Server server([](Request& r, ResponseWriter& w) { (void)w.write(r.secure ? "secure " + r.path : "plain"); });
    // Port 0 lets the system pick a free port, which l->port() then reports to the client.
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    testing::TestClient client(l->port());
    boost::asio::ip::tcp::socket sock(boost::asio::make_strand(platform::ioContext()));
    l->acceptor().accept(sock);
    // The client's half of the handshake runs later on this same thread, so this call has to
    // return without waiting for the handshake to finish.
    server.serveTLSConnection(std::move(sock), *ctx);

    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    // ALPN wants each name prefixed by its length in one byte: 2 for "h2", 8 for "http/1.1". That
    // makes 12 bytes, and the sizeof - 1 below leaves out the literal's closing NUL.
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(cctx, alpn, sizeof alpn - 1);
    SSL* ssl = SSL_new(cctx);
    // SSL_set_fd does not take ownership: SSL_free leaves the descriptor open, and it still
    // belongs to client.
    SSL_set_fd(ssl, int(client.native()));
    ASSERT_EQ(SSL_connect(ssl), 1);
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // The client offers h2 first, so this proves the server chooses http/1.1 by itself. The
    // selected name is not NUL-terminated and needs its length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");
    std::string req = "GET /api/admin/state HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req.data(), int(req.size())), int(req.size()));
    std::string resp;
    char buf[4096];
    // The request's "Connection: close" is what ends this loop: the server closes after the reply
    // and SSL_read stops returning data.
    for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        resp.append(buf, size_t(n));
    }
    EXPECT_NE(resp.find("HTTP/1.1 200 OK"), std::string::npos) << resp;
    EXPECT_NE(resp.find("\r\n\r\nsecure /api/admin/state"), std::string::npos) << resp;
    SSL_free(ssl);
    SSL_CTX_free(cctx);
}

TEST_F(HttpTls, StalledHandshakeIsCutByTheHeaderTimeout) {
    auto ctx = makeTLSServerContext(cert, key);
    ASSERT_TRUE(ctx);
    ServerOptions opts;
    opts.headerTimeout = std::chrono::milliseconds(300);
    Server server([](Request&, ResponseWriter& w) { (void)w.write("x"); }, opts);
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    testing::TestClient client(l->port());
    boost::asio::ip::tcp::socket sock(boost::asio::make_strand(platform::ioContext()));
    l->acceptor().accept(sock);
    server.serveTLSConnection(std::move(sock), *ctx);
    // These are three of the five bytes of a TLS record header, so the server cannot yet know the
    // record's length. Only the 300 ms limit can end the wait, well inside the 3000 ms allowed
    // below.
    client.send("\x16\x03\x01");  // the start of a ClientHello, then nothing
    EXPECT_TRUE(client.waitClosed(3000));
}

TEST_F(HttpTls, PlainConnectionWithPeekedBytesHandedOver) {
    Server server([](Request& r, ResponseWriter& w) { (void)w.write(r.secure ? "secure" : "plain " + r.path); });
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    testing::TestClient client(l->port());
    boost::asio::ip::tcp::socket sock(boost::asio::make_strand(platform::ioContext()));
    l->acceptor().accept(sock);
    client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    // The listener consumed the first byte while sorting the connection.
    char first = 0;
    ASSERT_EQ(boost::asio::read(sock, boost::asio::buffer(&first, 1)), 1u);
    // The byte already read goes along as text, so the server must parse "G" followed by "ET /x
    // HTTP/1.1" from the socket as one request.
    server.serveConnection(std::move(sock), std::string(1, first));
    auto r = client.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "plain /x");
}

}  // namespace
}  // namespace velmio::http
