#pragma once
// A run of datagrams to one peer in as few system calls as the system
// allows (a TFTP window is up to 16 blocks, each a header and a payload),
// and a brief wait for the peer's answer.
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>

namespace velmio::platform {

// One datagram: head then body, sent as one.
struct DatagramParts {
    const void* head = nullptr;
    std::size_t headLen = 0;
    const void* body = nullptr;
    std::size_t bodyLen = 0;
};

struct BatchSent {
    std::size_t sent = 0;     // datagrams handed to the system, from the first
    bool wouldBlock = false;  // the send buffer is full: wait until writable, then go on from `sent`
    bool failed = false;      // the system refused datagram `sent`; the rest was not tried
};

// Never waits: stops at a full send buffer or at the first refused datagram.
BatchSent sendDatagrams(boost::asio::ip::udp::socket& sock, const boost::asio::ip::udp::endpoint& to,
                        const DatagramParts* msgs, std::size_t count);

// Sleeps in the system until a datagram waits on sock or `limit` has
// passed, without taking it; true when one waits. For an answer due within
// microseconds: the system wakes this very thread when it arrives, where a
// round through the io_context's reactor costs a wake-up of another thread.
bool waitReadableFor(boost::asio::ip::udp::socket& sock, std::chrono::microseconds limit);

// Whether a socket left with the io_context while no operation is pending
// on it still wakes a reactor thread for every datagram that arrives
// (Linux's edge-triggered epoll: yes). A socket awaited by its own thread is
// then better handed to an owner that nobody runs. Windows' completion port
// wakes nobody for it, and a socket cannot change owners there.
bool idleSocketsWakeTheReactor();

}  // namespace velmio::platform
