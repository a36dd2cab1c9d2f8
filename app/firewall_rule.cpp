/*
 * Builds the netsh argument lists as plain data and, on Windows only, runs them in order.
 */
#include "app/firewall_rule.hpp"

#include "app/http_listeners.hpp"
#include "platform/process.hpp"
#include "platform/system_library.hpp"

namespace velmio {

namespace {
constexpr const char* kRuleName = "name=Velmio Server (TCP)";
}

std::vector<std::vector<std::string>> firewallRuleCommands(int httpPort, int adminPort) {
    return {
        {"advfirewall", "firewall", "delete", "rule", kRuleName},
        {"advfirewall", "firewall", "add", "rule", kRuleName, "dir=in", "action=allow", "protocol=TCP",
         "localport=" + firewallTCPPortList(httpPort, adminPort), "enable=yes", "profile=any"},
    };
}

void replaceFirewallRule(int httpPort, int adminPort) {
    if (!platform::kWindows) return;
    // The delete has to run first: netsh does not replace a rule of the same name on add, so
    // duplicates would pile up.
    for (const auto& args : firewallRuleCommands(httpPort, adminPort)) (void)platform::runProgram("netsh", args);
}

}  // namespace velmio
