// systemd does not exist here: the service manager hears about the
// service's states through the service host instead (app/service_host).
#include "platform/service_notify.hpp"

namespace velmio::platform {

void notifyServiceReady() {}
void notifyServiceStopping() {}
bool stderrIsJournal() { return false; }

}  // namespace velmio::platform
