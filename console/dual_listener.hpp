#pragma once
// One console port for both schemes: every accepted connection is sorted by
// its first byte, a TLS handshake record (0x16) going to a TLS session and
// anything else to plain HTTP. A client has 4 seconds to send that byte;
// sorting runs per connection, so a silent client never delays another.
#include "platform/http_server.hpp"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

namespace velmio {

// Starts the accept loop on `listener` and hands sorted connections to
// `server`. Closing the server closes the listener; connections still being
// sorted are then closed instead of handed out.
void serveDualProtocol(const std::shared_ptr<http::Server>& server, http::Listener listener,
                       std::shared_ptr<boost::asio::ssl::context> tls,
                       std::chrono::milliseconds firstByteTimeout = std::chrono::seconds(4));

}  // namespace velmio
