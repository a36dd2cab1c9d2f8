#include "netboot/tftp_server.hpp"

#include "netboot/tftp_packet.hpp"
#include "netboot/tftp_transfer.hpp"
#include "platform/asio_error.hpp"
#include "platform/runtime.hpp"
#include "store/store.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <future>

namespace velmio {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr size_t kListenBuffer = 2048;

// The listening socket of one run: each read or write request goes to the
// blocking pool for preparation, and its transfer then runs on the
// io_context. The socket lives on a strand of its own.
struct TFTPServer::Listener : std::enable_shared_from_this<Listener> {
    udp::socket sock{asio::make_strand(platform::ioContext())};
    std::array<char, kListenBuffer> buf{};
    udp::endpoint from;
    TFTPRequestEnv env;
    std::shared_ptr<TFTPActivity> activity = std::make_shared<TFTPActivity>();
    std::atomic<bool> ended{false};  // the receive loop stopped (socket failure or Stop)

    void receive() {
        sock.async_receive_from(asio::buffer(buf), from, [self = shared_from_this()](boost::system::error_code ec, size_t n) {
            if (ec) {
                self->ended = true;  // closed by Stop, or the socket failed: the loop ends
                return;
            }
            self->dispatch(n);
            self->receive();
        });
    }

    void dispatch(size_t n) {
        if (n < 4) return;
        const uint16_t op = tftpOpcode(std::string_view(buf.data(), n));
        // Only requests start work; stray DATA, ACK and the like get no reply.
        if (op != kTFTPRead && op != kTFTPWrite) return;
        if (!from.address().is_v4()) return;
        std::string packet(buf.data(), n);
        std::string key = fmt::format("{}:{} ", from.address().to_string(), from.port()) + packet;
        if (!activity->beginRequest(key)) return;
        platform::postBlocking([env = env, activity = activity, packet = std::move(packet), key = std::move(key),
                                client = from] {
            bool served = false;
            try {
                if (auto p = prepareTFTPRequest(env, packet, client))
                    served = launchTFTPTransfer(activity, std::move(*p), key);
            } catch (const std::exception&) {
                // A failed request must never take the process down.
            }
            activity->endRequest(key, served);
        });
    }

    // Closes the socket on its strand and waits for it, so the port is
    // free once Stop returns.
    void close() {
        std::promise<void> closed;
        asio::post(sock.get_executor(), [self = shared_from_this(), &closed] {
            boost::system::error_code ec;
            self->sock.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }
};

TFTPServer::TFTPServer(std::shared_ptr<Store> store, int port, BoolFn http80Check, PortFn httpPortFn,
                       std::string listenIP)
    : store_(std::move(store)),
      http80Check_(std::move(http80Check)),
      httpPortFn_(std::move(httpPortFn)),
      port_(port < 0 ? 69 : port),
      listenIP_(std::move(listenIP)) {}

TFTPServer::~TFTPServer() { Stop(); }

namespace {

Error listenError(const std::string& ip, int port, const boost::system::error_code& ec) {
    const int err = platform::errnoOf(ec);
    const std::string why = err != 0 ? errnoText(err) : ec.message();
    return errorf("listen udp {}:{}: bind: {}", ip, port, why);
}

}  // namespace

Error TFTPServer::Start() {
    std::lock_guard lock(mu_);
    if (listener_ && !listener_->ended) return {};
    const std::string ip = listenIP_.empty() ? "0.0.0.0" : listenIP_;
    auto l = std::make_shared<Listener>();
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v4(ip, ec);
    if (!ec) l->sock.open(udp::v4(), ec);
    if (!ec) l->sock.bind(udp::endpoint(addr, uint16_t(port_)), ec);
    if (!ec) boundPort_ = l->sock.local_endpoint(ec).port();
    if (ec) {
        Error err = listenError(ip, port_, ec);
        lastErr_ = err.text();
        return err;
    }
    // A loop that ended by itself left its transfers running: they end
    // before the new run starts.
    if (listener_) listener_->activity->stopAndWait();
    l->env = TFTPRequestEnv{store_, http80Check_, httpPortFn_};
    l->receive();
    listener_ = l;
    lastErr_.clear();
    store_->AddEvent("info", "Servizio TFTP avviato su UDP porta 69");
    return {};
}

void TFTPServer::Stop() {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard lock(mu_);
        l = std::move(listener_);
        listener_.reset();
    }
    // Without running io threads nothing could end; the sockets close
    // with their owners.
    if (!l || platform::runtimeStopped()) return;
    l->close();
    l->activity->stopAndWait();
}

std::pair<bool, std::string> TFTPServer::Status() const {
    std::lock_guard lock(mu_);
    return {listener_ && !listener_->ended, lastErr_};
}

int TFTPServer::LocalPort() const {
    std::lock_guard lock(mu_);
    return listener_ && !listener_->ended ? boundPort_ : 0;
}

}  // namespace velmio
