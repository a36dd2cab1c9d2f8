#pragma once
// Telling the service manager that supervises the process (systemd) how the
// service is doing, and whether standard error is read by its journal.
// Started any other way, the notifications do nothing and the journal check
// answers false.
namespace velmio::platform {

// READY=1: the service has bound its listeners and serves.
void notifyServiceReady();
// STOPPING=1: an orderly stop has begun.
void notifyServiceStopping();

// True when standard error is the journal's own stream, so that each line
// may begin with its syslog priority ("<6>", "<4>", "<3>"). A standard
// error redirected elsewhere by the service's own start command does not
// count, even when the variable was inherited.
bool stderrIsJournal();

}  // namespace velmio::platform
