// The plain TCP connection stream.
#include "platform/http_internal.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>

namespace velmio::http::detail {

namespace {

// Reads hand out the bytes already taken from the socket before they touch the socket itself;
// writes go straight to it.
class PlainStream final : public AnyStream {
public:
    PlainStream(asio::ip::tcp::socket s, std::string alreadyRead)
        : sock_(onOwnStrand(std::move(s))), pre_(std::move(alreadyRead)) {
        error_code ec;
        sock_.set_option(asio::ip::tcp::no_delay(true), ec);
        // Puts the descriptor itself in non-blocking mode, so a system call made directly on it
        // returns instead of waiting.
        sock_.native_non_blocking(true, ec);
    }

    executor_type get_executor() noexcept override { return sock_.get_executor(); }
    asio::ip::tcp::socket& socket() override { return sock_; }
    bool secure() const override { return false; }

    void handshake(DoneHandler h) override {
        // Plain TCP has nothing to negotiate, but success is still posted, so the handler does not
        // run inside this call.
        asio::post(sock_.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
    }

    void readSome(asio::mutable_buffer b, IoHandler h) override {
        if (!pre_.empty() && b.size() > 0) {
            // With 10 bytes left over and a 4-byte buffer, reads return 4, 4 and 2; the last one
            // empties pre_ and the next goes to the socket.
            size_t n = std::min(b.size(), pre_.size() - prePos_);
            std::memcpy(b.data(), pre_.data() + prePos_, n);
            prePos_ += n;
            if (prePos_ == pre_.size()) {
                pre_.clear();
                prePos_ = 0;
            }
            // Completes later, never inside the initiating call.
            asio::post(sock_.get_executor(), [h = std::move(h), n]() mutable { std::move(h)(error_code{}, n); });
            return;
        }
        sock_.async_read_some(b, tracked(std::move(h)));
    }

    void writeSome(const ConstBuffers& b, IoHandler h) override { sock_.async_write_some(b, tracked(std::move(h))); }

private:
    asio::ip::tcp::socket sock_;
    // Must stay declared after sock_, whose executor it takes during initialisation.
    platform::IoLoad load_{sock_.get_executor()};
    std::string pre_;
    size_t prePos_ = 0;
};

}  // namespace

}  // namespace velmio::http::detail

namespace velmio::platform {

// An executor cannot be exchanged on an existing socket, so the descriptor is released and
// assigned to a new socket on a strand over the same executor. A closed socket, or a failed
// release, yields a closed one.
asio::ip::tcp::socket onOwnStrand(asio::ip::tcp::socket s) {
    if (s.get_executor().target<asio::strand<asio::io_context::executor_type>>()) return s;
    asio::ip::tcp::socket out(asio::make_strand(s.get_executor()));
    error_code ec;
    if (s.is_open()) {
        auto proto = asio::ip::tcp::v4();
        auto ep = s.local_endpoint(ec);
        // Assigning needs the protocol, which the local address reveals; IPv4 is the fallback.
        if (!ec) proto = ep.protocol();
        auto fd = s.release(ec);
        if (!ec) out.assign(proto, fd, ec);
    }
    return out;
}

std::unique_ptr<AsyncStream> makePlainStream(asio::ip::tcp::socket s, std::string alreadyRead) {
    return std::make_unique<http::detail::PlainStream>(std::move(s), std::move(alreadyRead));
}

}  // namespace velmio::platform
