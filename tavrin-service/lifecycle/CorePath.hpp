#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>

namespace tavrin::service {

// The core beside the service: TAVRINCore, tavrin-core or TAVRINCore.exe, the first that exists
// (any kind of file) in the folder of `serviceExecutable`.
Result<std::filesystem::path> tavrinCorePath(const std::filesystem::path& serviceExecutable);

// The running executable as the kernel names it (/proc/self/exe).
Result<std::filesystem::path> currentExecutablePath();

// True only when pid is above 1 and is this process's current parent.
bool parentProcessAlive(long pid);

}  // namespace tavrin::service
