// The TLS connection stream (kept apart: the SSL templates are heavy).
#include "platform/http_internal.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>

namespace velmio::http::detail {

namespace {

class TlsStream final : public AnyStream {
public:
    TlsStream(asio::ip::tcp::socket s, std::shared_ptr<asio::ssl::context> ctx)
        : ctx_(std::move(ctx)), ssl_(onStrand(std::move(s)), *ctx_) {}

    executor_type get_executor() noexcept override { return ssl_.get_executor(); }
    asio::ip::tcp::socket& socket() override { return ssl_.next_layer(); }
    bool secure() const override { return true; }
    void handshake(DoneHandler h) override { ssl_.async_handshake(asio::ssl::stream_base::server, std::move(h)); }
    void readSome(asio::mutable_buffer b, IoHandler h) override { ssl_.async_read_some(b, std::move(h)); }
    void writeSome(const ConstBuffers& b, IoHandler h) override { ssl_.async_write_some(b, std::move(h)); }

private:
    static asio::ip::tcp::socket onStrand(asio::ip::tcp::socket s) {
        asio::ip::tcp::socket out(asio::make_strand(s.get_executor()));
        error_code ec;
        if (s.is_open()) {
            auto proto = asio::ip::tcp::v4();
            auto ep = s.local_endpoint(ec);
            if (!ec) proto = ep.protocol();
            int fd = s.release(ec);
            if (!ec) out.assign(proto, fd, ec);
        }
        out.set_option(asio::ip::tcp::no_delay(true), ec);
        return out;
    }

    std::shared_ptr<asio::ssl::context> ctx_;
    asio::ssl::stream<asio::ip::tcp::socket> ssl_;
};

}  // namespace

std::unique_ptr<AnyStream> makeTlsStream(asio::ip::tcp::socket s, std::shared_ptr<asio::ssl::context> ctx) {
    return std::make_unique<TlsStream>(std::move(s), std::move(ctx));
}

}  // namespace velmio::http::detail
