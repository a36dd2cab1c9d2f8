#pragma once
// The console's TLS certificate: loaded from tls/console.crt and
// tls/console.key in the data directory, generated (self-signed ECDSA P-256)
// when missing or unusable, renewed in its last 30 days when it is our own,
// and never overwritten when an administrator installed it.
#include "platform/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmio {

using EventReporter = std::function<void(const std::string& level, const std::string& message)>;

struct ConsoleTLS {
    std::shared_ptr<boost::asio::ssl::context> ctx;  // TLS 1.2+, ALPN "http/1.1" only
    std::string certPath;
};

Result<ConsoleTLS> ensureConsoleTLSCert(const std::string& dataDir, const EventReporter& report);

// What goes into a generated certificate; exposed for tests.
struct CertNames {
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
};
CertNames consoleCertNames(const std::string& hostname, const std::vector<std::string>& adapterIPs);

}  // namespace velmio
