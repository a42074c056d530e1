#pragma once
#include "TAVRINMacRoutingCore/runtime/AppUpdateProcessIdentity.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace tavrin::platform::proc {

// This boot's id (/proc/sys/kernel/random/boot_id), without its line break; nothing when it
// cannot be read.
std::optional<std::string> currentBootID(const std::filesystem::path& procRoot = "/proc");

// The identity of a running process: /proc/<pid>/exe, the start time from field 22 of
// /proc/<pid>/stat and the boot id. The start time is counted from boot (seconds and
// microseconds), which, unlike a wall-clock time derived from btime, never moves while the
// process runs. Nothing for a process that is gone, a zombie, one whose executable we may not
// read, or when the boot id cannot be read.
std::optional<AppUpdateProcessIdentity> captureProcessIdentity(
    pid_t pid, const std::filesystem::path& procRoot = "/proc");

// Whether the process that `identity` names still runs (same pid, executable, start and boot).
// An identity without a boot id never does: it cannot be told from one of an earlier boot.
bool matchesRunningProcess(const AppUpdateProcessIdentity& identity,
                           const std::filesystem::path& procRoot = "/proc");

}  // namespace tavrin::platform::proc
