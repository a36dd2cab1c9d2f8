#pragma once
// A dialled TCP connection moved onto the runtime's I/O context, where a
// relay drives it with asynchronous operations instead of a thread.
#include "platform/error.hpp"
#include "platform/tcp_conn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace velmio::platform {

// The connection as an Asio socket whose operations complete on ex: the
// strand of the relay's other side, so that both sides of a relay run on
// one strand without locks or hand-offs between threads.
Result<boost::asio::ip::tcp::socket> adoptTCP(std::unique_ptr<tcpConn> c, const boost::asio::any_io_executor& ex);

}  // namespace velmio::platform
