#pragma once
// The inbound Windows firewall rule "Velmio Server (TCP)" that follows the
// two HTTP ports: deleted and added again with netsh.
#include <string>
#include <vector>

namespace velmio {

// The two netsh runs, arguments only: delete the rule, then add it with
// the local ports of firewallTCPPortList.
std::vector<std::vector<std::string>> firewallRuleCommands(int httpPort, int adminPort);

// Runs them one after the other and waits for each; exit codes and
// failures are ignored. Does nothing on systems without that firewall.
void replaceFirewallRule(int httpPort, int adminPort);

}  // namespace velmio
