#pragma once
// The TFTP server's inside: a read request is prepared on the blocking pool
// (adapter, file, options: the store and the disk may be slow), then its
// transfer runs on the runtime's io_context, one socket and one timer per
// transfer, driven by TFTPSession. Internal to the TFTP server.
#include "netboot/tftp_server.hpp"
#include "netboot/tftp_session.hpp"
#include "platform/fs.hpp"

#include <boost/asio/ip/udp.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velmio {

struct TFTPRequestEnv {
    std::shared_ptr<Store> store;
    TFTPServer::BoolFn http80Check;
    TFTPServer::PortFn httpPortFn;
};

// The file a request resolved to: a generated menu held in memory, or an
// open disk file read block by block at its offset.
struct TFTPSource {
    std::string memory;
    std::optional<platform::File> file;
    uint64_t size = 0;

    // Up to len bytes from offset off; fewer at end of file. A read error
    // is returned as an error value.
    Result<size_t> readAt(uint64_t off, char* buf, size_t len) const;
};

// Maps a sanitised name to a generated menu or a file under the boot root.
Result<TFTPSource> openVirtualOrDiskFile(const TFTPRequestEnv& env, const std::string& name,
                                         const std::string& clientIP);

// A request that passed every check, ready to send.
struct TFTPPrepared {
    boost::asio::ip::udp::socket sock;  // the transfer's own socket, on the io_context
    boost::asio::ip::udp::endpoint client;
    TFTPSource source;
    TFTPSessionParams params;
};

// Handles one datagram that arrived on the listening port, on a blocking
// thread: refusals and errors are answered here; a served request comes
// back as the transfer to start.
std::optional<TFTPPrepared> prepareTFTPRequest(const TFTPRequestEnv& env, const std::string& packet,
                                               const boost::asio::ip::udp::endpoint& client);

class TFTPTransfer;

// The work of one run of the server: requests being prepared and transfers
// under way. Stop closes it all and waits until the last of them is gone.
//
// A request is known by its client's address and port and its bytes: the
// same request again while the first is prepared or served is the client's
// retransmission, and answering it too would open a second transfer whose
// OACK reaches the client in the middle of the first.
class TFTPActivity {
public:
    // A request may be queued for preparation; false when stopping, when
    // too many already wait (the client asks again), or for a repeat.
    bool beginRequest(const std::string& key);
    // The preparation is over; `served`: its transfer took the key over.
    void endRequest(const std::string& key, bool served);
    // A transfer joins under the key of its request; false when stopping
    // (it is then dropped).
    bool admit(const std::shared_ptr<TFTPTransfer>& t, const std::string& key);
    void leave(const TFTPTransfer* t);
    // Refuses new work, closes every transfer and waits for all to end.
    void stopAndWait();

private:
    struct Entry {
        std::weak_ptr<TFTPTransfer> transfer;
        std::string key;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    size_t requests_ = 0;
    std::unordered_set<std::string> keys_;
    std::unordered_map<const TFTPTransfer*, Entry> transfers_;
};

// Starts the transfer on the io_context unless the server is stopping;
// true when it started.
bool launchTFTPTransfer(const std::shared_ptr<TFTPActivity>& activity, TFTPPrepared prepared,
                        const std::string& key);

}  // namespace velmio
