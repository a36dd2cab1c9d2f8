#include "netboot/tftp_server.hpp"

#include "netboot/tftp_packet.hpp"
#include "netboot/tftp_transfer.hpp"
#include "store/store.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <chrono>
#include <future>
#include <thread>

namespace velmio {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr size_t kListenBuffer = 2048;
constexpr auto kStopWait = std::chrono::milliseconds(300);

// The receive loop: one io_context thread owning the listening socket.
// Every read or write request is handed to a thread of its own.
struct TFTPServer::Loop {
    asio::io_context ctx;
    udp::socket sock{ctx};
    std::array<char, kListenBuffer> buf{};
    udp::endpoint from;
    TFTPRequestEnv env;
    std::promise<void> donePromise;
    std::shared_future<void> done = donePromise.get_future().share();
    std::thread thread;

    void receive() {
        sock.async_receive_from(asio::buffer(buf), from, [this](boost::system::error_code ec, size_t n) {
            if (ec) return;  // closed by Stop, or the socket failed: the loop ends
            dispatch(n);
            receive();
        });
    }

    void dispatch(size_t n) {
        if (n < 4) return;
        const uint16_t op = tftpOpcode(std::string_view(buf.data(), n));
        // Only requests start work; stray DATA, ACK and the like get no reply.
        if (op != kTFTPRead && op != kTFTPWrite) return;
        if (!from.address().is_v4()) return;
        try {
            std::thread([env = env, packet = std::string(buf.data(), n), ip = from.address().to_string(),
                         port = from.port()] {
                try {
                    handleTFTPPacket(env, packet, ip, port);
                } catch (const std::exception&) {
                    // A failed request must never take the process down.
                }
            }).detach();
        } catch (const std::exception&) {
            // No thread available: the client will retry its request.
        }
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
    const std::string why = ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
    return errorf("listen udp {}:{}: bind: {}", ip, port, why);
}

}  // namespace

// A receive loop that ended by itself (socket failure) leaves the server
// stopped; the loop thread does not touch the server object, so a server
// destroyed right after Stop never races with it.
void TFTPServer::reapEndedLoopLocked() const {
    if (loop_ && loop_->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        if (loop_->thread.joinable()) loop_->thread.join();
        loop_.reset();
        running_ = false;
    }
}

Error TFTPServer::Start() {
    std::lock_guard lock(mu_);
    reapEndedLoopLocked();
    if (running_) return {};
    const std::string ip = listenIP_.empty() ? "0.0.0.0" : listenIP_;
    auto loop = std::make_shared<Loop>();
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v4(ip, ec);
    if (!ec) loop->sock.open(udp::v4(), ec);
    if (!ec) loop->sock.bind(udp::endpoint(addr, uint16_t(port_)), ec);
    if (!ec) boundPort_ = loop->sock.local_endpoint(ec).port();
    if (ec) {
        Error err = listenError(ip, port_, ec);
        lastErr_ = err.text();
        return err;
    }
    loop->env = TFTPRequestEnv{store_, http80Check_, httpPortFn_};
    loop->receive();
    try {
        loop->thread = std::thread([loop] {
            try {
                loop->ctx.run();
            } catch (const std::exception&) {
            }
            loop->donePromise.set_value();
        });
    } catch (const std::exception& e) {
        Error err = errorf("avvio ciclo TFTP: {}", e.what());
        lastErr_ = err.text();
        return err;
    }
    loop_ = loop;
    running_ = true;
    lastErr_.clear();
    store_->AddEvent("info", "Servizio TFTP avviato su UDP porta 69");
    return {};
}

void TFTPServer::Stop() {
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(mu_);
        loop = std::move(loop_);
        loop_.reset();
        running_ = false;
    }
    if (!loop) return;
    asio::post(loop->ctx, [loop] {
        boost::system::error_code ec;
        loop->sock.close(ec);
    });
    if (loop->done.wait_for(kStopWait) == std::future_status::ready) {
        if (loop->thread.joinable()) loop->thread.join();
    } else if (loop->thread.joinable()) {
        // The loop thread holds its own reference and ends on its own.
        loop->thread.detach();
    }
}

std::pair<bool, std::string> TFTPServer::Status() const {
    std::lock_guard lock(mu_);
    reapEndedLoopLocked();
    return {running_, lastErr_};
}

int TFTPServer::LocalPort() const {
    std::lock_guard lock(mu_);
    reapEndedLoopLocked();
    return running_ ? boundPort_ : 0;
}

}  // namespace velmio
