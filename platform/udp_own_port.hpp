#pragma once
// A UDP socket on a port of its own, for one exchange with one peer (a TFTP
// transfer). Address reuse stays off: with it on, the system may give the
// same free port to two such sockets, and each then receives the other's
// datagrams.
#include "platform/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

namespace velmio::platform {

// Bound to ip (the wildcard when empty, 0.0.0.0 or not IPv4) and a free
// port; with a specific ip and ifIndex >= 1 its datagrams leave through
// that interface, as with listenUDPBound.
Result<boost::asio::ip::udp::socket> openUDPOwnPort(const boost::asio::any_io_executor& ex, const std::string& ip,
                                                    int ifIndex);

}  // namespace velmio::platform
