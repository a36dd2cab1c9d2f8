#pragma once
// Read-only TFTP server for network-booting workstations: boot loaders and
// boot files from the boot root, and per-workstation boot menus generated
// on each request. Every transfer has its own socket, bound to the adapter
// that faces the client, and runs on the process's io_context beside all
// others, so a slow or vanished client never holds up another.
#include "platform/error.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velmio {

class Store;

class TFTPServer {
public:
    using BoolFn = std::function<bool()>;
    using PortFn = std::function<int64_t()>;

    // port: 69 in the server (a negative value means 69; 0 picks a free
    // port, for tests). listenIP: the address of the listening socket,
    // the wildcard unless a test wants loopback only.
    explicit TFTPServer(std::shared_ptr<Store> store, int port = 69, BoolFn http80Check = {},
                        PortFn httpPortFn = {}, std::string listenIP = "0.0.0.0");
    ~TFTPServer();
    TFTPServer(const TFTPServer&) = delete;
    TFTPServer& operator=(const TFTPServer&) = delete;

    // Opens the listening socket and starts the receive loop; harmless while
    // running.
    Error Start();
    // Closes the listening socket and every transfer under way, and
    // returns once all of them have ended.
    void Stop();
    // (running, text of the last start failure).
    std::pair<bool, std::string> Status() const;
    // The bound UDP port while running (useful when constructed with 0).
    int LocalPort() const;

private:
    struct Listener;

    std::shared_ptr<Store> store_;
    BoolFn http80Check_;
    PortFn httpPortFn_;
    int port_;
    std::string listenIP_;

    mutable std::mutex mu_;
    std::shared_ptr<Listener> listener_;  // the listening socket and the work of this run
    std::string lastErr_;
    int boundPort_ = 0;
};

}  // namespace velmio
