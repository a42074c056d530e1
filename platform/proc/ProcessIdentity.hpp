#pragma once
#include "TAVRINMacRoutingCore/runtime/AppUpdateProcessIdentity.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace tavrin::platform::proc {

// The identity of a running process: /proc/<pid>/exe and the start time from field 22 of
// /proc/<pid>/stat. The start time is counted from boot (seconds and microseconds), which,
// unlike a wall-clock time derived from btime, never moves while the process runs. Nothing for
// a process that is gone, a zombie, or one whose executable we may not read.
std::optional<AppUpdateProcessIdentity> captureProcessIdentity(
    pid_t pid, const std::filesystem::path& procRoot = "/proc");

// Whether the process that `identity` names still runs (same pid, executable and start).
bool matchesRunningProcess(const AppUpdateProcessIdentity& identity,
                           const std::filesystem::path& procRoot = "/proc");

}  // namespace tavrin::platform::proc
