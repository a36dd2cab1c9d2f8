// Address and link changes on Linux: a netlink socket subscribed to the
// IPv4 address and link groups, read on the runtime's io_context.
#include "platform/net.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cerrno>
#include <memory>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace velmio::platform {

namespace {

namespace asio = boost::asio;

struct Watch {
    explicit Watch(std::function<void()> cb) : stream(ioContext()), onChange(std::move(cb)) {}
    asio::posix::stream_descriptor stream;
    std::function<void()> onChange;
    std::array<char, 8192> buf{};
};

// Drains what the kernel queued, then reports once: a burst of changes
// (an address added with its routes) costs one refresh.
void readChanges(const std::shared_ptr<Watch>& w) {
    w->stream.async_wait(asio::posix::stream_descriptor::wait_read, [w](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // The watch is gone; callers still refresh on their own period.
            w->onChange();
            return;
        }
        bool any = false;
        for (;;) {
            ssize_t n = ::recv(w->stream.native_handle(), w->buf.data(), w->buf.size(), MSG_DONTWAIT);
            if (n > 0) {
                any = true;
                continue;
            }
            // An overrun (ENOBUFS) lost events: report a change all the same.
            if (n < 0 && errno == ENOBUFS) {
                any = true;
                continue;
            }
            break;
        }
        if (any) w->onChange();
        readChanges(w);
    });
}

}  // namespace

bool watchAddressChanges(std::function<void()> onChange) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd) return false;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return false;
    auto w = std::make_shared<Watch>(std::move(onChange));
    boost::system::error_code ec;
    w->stream.assign(fd.get(), ec);
    if (ec) return false;
    fd.release();
    readChanges(w);
    return true;
}

}  // namespace velmio::platform
