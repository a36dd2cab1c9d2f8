// Moving a dialled connection onto the I/O context (Asio hides the system).
#include "platform/tcp_async.hpp"

#include <fmt/format.h>

namespace velmio::platform {

Result<boost::asio::ip::tcp::socket> adoptTCP(std::unique_ptr<tcpConn> c, const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    asio::ip::tcp::socket s(ex);
    NativeSocket h = c->release();
    boost::system::error_code ec;
    s.assign(asio::ip::tcp::v4(), asio::ip::tcp::socket::native_handle_type(h), ec);
    if (ec) {
        tcpConn owner(h);  // closes it
        return Error::make(fmt::format("socket: {}", ec.message()));
    }
    return s;
}

}  // namespace velmio::platform
