// Exposes the adapter rules to the namespace integration tests:
//   adapters_probe list
//   adapters_probe targets   <client|-> [bind_ip] [bind_ip,bind_ip,...]
//   adapters_probe server-ip <client|-> [bind_ip] [bind_ip,bind_ip,...]
//   adapters_probe send <ip> <ifindex> <port> <text> [dest]
// "list" and "targets" print a JSON array of adapters, "server-ip" one
// address; "send" opens listenUDPBound(ip, 0, ifindex) and sends text to
// dest:port (255.255.255.255 by default). Exit status 1 on errors.
#include "netboot/adapters.hpp"
#include "platform/json_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace velmio;

namespace {

std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size() && !s.empty()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

void printAdapters(const std::vector<NetAdapterInfo>& list) {
    boost::json::array arr;
    for (const auto& a : list) arr.push_back(toJSON(a));
    std::printf("%s\n", json::encodeCompact(arr).c_str());
}

int usage() {
    std::fprintf(stderr, "usage: adapters_probe list | targets|server-ip <client|-> [bind_ip] [bind_ips] | "
                         "send <ip> <ifindex> <port> <text> [dest]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "list") {
        printAdapters(ListIPv4Adapters());
        return 0;
    }
    if (cmd == "targets" || cmd == "server-ip") {
        if (argc < 3) return usage();
        std::string client = std::strcmp(argv[2], "-") == 0 ? "" : argv[2];
        std::string bindIP = argc > 3 ? argv[3] : "";
        std::vector<std::string> bindIPs = argc > 4 ? splitCommas(argv[4]) : std::vector<std::string>{};
        if (cmd == "targets")
            printAdapters(ResolveTargetAdaptersMulti(client, bindIP, bindIPs));
        else
            std::printf("%s\n", ResolveServerIPMulti(client, bindIP, bindIPs).c_str());
        return 0;
    }
    if (cmd == "send") {
        if (argc < 6) return usage();
        auto fd = listenUDPBound(argv[2], 0, std::atoi(argv[3]));
        if (!fd) {
            std::fprintf(stderr, "%s\n", fd.error().text().c_str());
            return 1;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(std::atoi(argv[4])));
        if (inet_pton(AF_INET, argc > 6 ? argv[6] : "255.255.255.255", &to.sin_addr) != 1) return usage();
        size_t len = std::strlen(argv[5]);
        if (sendto(fd->get(), argv[5], len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(len)) {
            std::perror("sendto");
            return 1;
        }
        return 0;
    }
    return usage();
}
