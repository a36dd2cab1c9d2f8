// The TLS connection stream (kept apart: the SSL templates are heavy).
#include "platform/http_internal.hpp"
#include "platform/http_tls.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <cstring>

namespace velmio::http::detail {

namespace {

// The same stream interface over an SSL session. The handshake must complete before reads and
// writes can carry request data.
class TlsStream final : public AnyStream {
public:
    TlsStream(asio::ip::tcp::socket s, std::shared_ptr<asio::ssl::context> ctx)
        : ctx_(std::move(ctx)), ssl_(onStrand(std::move(s)), *ctx_) {}

    executor_type get_executor() noexcept override { return ssl_.get_executor(); }
    asio::ip::tcp::socket& socket() override { return ssl_.next_layer(); }
    bool secure() const override { return true; }
    void handshake(DoneHandler h) override { ssl_.async_handshake(asio::ssl::stream_base::server, std::move(h)); }
    void readSome(asio::mutable_buffer b, IoHandler h) override { ssl_.async_read_some(b, tracked(std::move(h))); }
    void writeSome(const ConstBuffers& b, IoHandler h) override { ssl_.async_write_some(b, tracked(std::move(h))); }

private:
    // Runs before ssl_ is built, because the SSL stream takes its executor from the socket it
    // wraps.
    static asio::ip::tcp::socket onStrand(asio::ip::tcp::socket s) {
        auto out = onOwnStrand(std::move(s));
        error_code ec;
        out.set_option(asio::ip::tcp::no_delay(true), ec);
        return out;
    }

    // Declared before ssl_, which is built from *ctx_. Sharing ownership keeps the context alive
    // for the connection even if the caller drops its own pointer.
    std::shared_ptr<asio::ssl::context> ctx_;
    asio::ssl::stream<asio::ip::tcp::socket> ssl_;
    // Declared after ssl_ because it is initialised from that stream's executor.
    platform::IoLoad load_{ssl_.get_executor()};
};

}  // namespace

std::unique_ptr<AnyStream> makeTlsStream(asio::ip::tcp::socket s, std::shared_ptr<asio::ssl::context> ctx) {
    return std::make_unique<TlsStream>(std::move(s), std::move(ctx));
}

}  // namespace velmio::http::detail

namespace velmio::http {

namespace {

// ALPN callback: the client's list is a run of names, each preceded by a length byte, and this
// picks "http/1.1" wherever it stands. For "h2" then "http/1.1" (bytes 2, h, 2, 8, ...), i goes
// from 0 to 3, where the length is 8 and the name matches.
int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
                 void*) {
    static const unsigned char kProto[] = "http/1.1";
    for (unsigned i = 0; i < inLen;) {
        unsigned len = in[i];
        // A name that claims to run past the end of the list stops the search before anything
        // beyond it is read.
        if (i + 1 + len > inLen) break;
        if (len == 8 && std::memcmp(in + i + 1, kProto, 8) == 0) {
            *out = in + i + 1;
            *outLen = 8;
            // *out points into the client's own list, which OpenSSL permits, so nothing is
            // allocated.
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    // Without a match the handshake goes on with no protocol selected, rather than failing.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> makeTLSServerContext(std::string_view certChainPEM,
                                                                        std::string_view keyPEM) {
    namespace ssl = boost::asio::ssl;
    // Creating the context and setting its options can throw, while loading the certificate and
    // key reports through ec; both end as an Error result.
    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
        SSL_CTX* native = ctx->native_handle();
        // Clients that offer nothing newer than TLS 1.1 fail the handshake.
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
        boost::system::error_code ec;
        // The PEM text holds the server's own certificate first, followed by any intermediates.
        ctx->use_certificate_chain(boost::asio::buffer(certChainPEM.data(), certChainPEM.size()), ec);
        if (ec) return Error::make(fmt::format("certificato TLS non valido: {}", ec.message()));
        ctx->use_private_key(boost::asio::buffer(keyPEM.data(), keyPEM.size()), ssl::context::pem, ec);
        if (ec) return Error::make(fmt::format("chiave privata TLS non valida: {}", ec.message()));
        // Catches a valid key that belongs to another certificate here, at setup, instead of in
        // each handshake.
        if (SSL_CTX_check_private_key(native) != 1)
            return Error::make("la chiave privata TLS non corrisponde al certificato");
        SSL_CTX_set_alpn_select_cb(native, selectHTTP11, nullptr);
        return ctx;
    } catch (const std::exception& e) {
        return Error::make(fmt::format("contesto TLS non creato: {}", e.what()));
    }
}

}  // namespace velmio::http
