#pragma once
// The TLS settings of an HTTPS listener, for Server::serveTLSConnection.
#include "platform/error.hpp"

#include <memory>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace velmio::http {

// A TLS server context: TLS 1.2 or later, one certificate chain and its
// private key (both PEM), and ALPN answering "http/1.1" only (a client
// offering "h2" as well gets HTTP/1.1; one offering neither gets no ALPN
// answer). Fails when the texts do not parse or the key does not match.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTLSServerContext(std::string_view certChainPEM,
                                                                        std::string_view keyPEM);

}  // namespace velmio::http
