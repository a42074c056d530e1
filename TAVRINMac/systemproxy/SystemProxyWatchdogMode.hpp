#pragma once
#include <string>

namespace tavrin::systemproxy {

// `TAVRINMac --system-proxy-watchdog <runtime directory> <token>`: waits for the owning
// application to exit and restores the system proxy settings it left behind. 0 when done (or
// when the lease no longer names this watchdog), 2 with "System proxy recovery failed: ..." on
// standard error otherwise.
int runSystemProxyWatchdogMode(const std::string& runtimeDirectory, const std::string& token);

}  // namespace tavrin::systemproxy
