#pragma once
// Pure helpers of the HTTP listeners, kept apart so they can be tested
// without sockets. The listener operations themselves are AppController
// methods (app/controller.hpp).
#include <string>

namespace velmio {

// The local ports of the inbound firewall rule: "80,<http>,<admin>", or
// "80,<admin>" when the boot-image service itself is on 80.
std::string firewallTCPPortList(int httpPort, int adminPort);

}  // namespace velmio
