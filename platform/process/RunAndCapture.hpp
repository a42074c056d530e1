#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/process/ExitStatus.hpp"
#include "platform/process/ProcessOptions.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace tavrin::platform {

struct CapturedRun {
    ExitStatus status;
    std::string standardOutput;
    std::string standardError;
    // A stream went past the limit: the rest of it was read and dropped.
    bool outputTruncated = false;
    // The child was still running at the time-out and was killed (SIGKILL to its group).
    bool timedOut = false;
};

inline constexpr std::size_t defaultCaptureLimit = 1024 * 1024;

// Runs a short tool: spawns it with its standard output and error on pipes (a piped standard
// input is closed at once, so the tool reads end of input), keeps at most outputLimit bytes
// of each, and waits up to timeout. When the tool exits, members of its process group that
// still run are killed; so is the whole group at the time-out (a tool that cannot be killed,
// having become privileged, gives a signalFailed error instead of a wait without end). Blocks
// the calling thread.
Result<CapturedRun> runAndCapture(ProcessOptions options, std::chrono::milliseconds timeout,
                                  std::size_t outputLimit = defaultCaptureLimit);

}  // namespace tavrin::platform
