#pragma once
#include <optional>
#include <string>

namespace tavrin::systemproxy {

// `TAVRINMac --system-proxy-watchdog <runtime directory>`, its token one line on standard input
// (a pipe from the application: a command line is readable by every local user): waits for the
// owning application to exit, or for SIGTERM (a logout), and restores the system proxy settings
// it left behind. 0 when done (or when the lease no longer names this watchdog), 2 with "System
// proxy recovery failed: ..." on standard error otherwise.
int runSystemProxyWatchdogMode(const std::string& runtimeDirectory);

// The token line from a descriptor: at most one line of a UUID's length, within the time;
// nothing when the writer closed first, sent too much or took too long.
std::optional<std::string> readWatchdogToken(int fd, int timeoutMilliseconds);

}  // namespace tavrin::systemproxy
