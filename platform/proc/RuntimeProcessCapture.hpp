#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

class Process;

// The failures of a tool run, in the domain "RuntimeProcessCapture". unsuccessfulExit carries
// "status" and "output" in its user info; its description is the output, or "Command exited
// with status N." when there was none.
enum class RuntimeProcessCaptureErrorCode {
    unsuccessfulExit = 1,
    pipeSetupFailed = 2,
    timedOut = 3,
    terminationFailed = 4,
};
inline constexpr std::string_view runtimeProcessCaptureErrorDomain = "RuntimeProcessCapture";
bool isRuntimeProcessCaptureError(const Error& error, RuntimeProcessCaptureErrorCode code);

// Runs one short tool to its end with a hard time limit and a cap on the kept output, draining
// its output while it runs (so it never blocks on a full pipe); at the limit, or when the
// cancellation test answers true, SIGTERM, 0.25 s, SIGKILL, 0.5 s. Blocks the calling thread:
// never call it on the main actor.
class RuntimeProcessCapture {
public:
    RuntimeProcessCapture() = delete;

    // The output (standard error too when includeStandardError, else discarded) decoded as
    // UTF-8, bad or cut sequences replaced by U+FFFD, when the tool exits with 0. A cancelled
    // run fails with the cancellation error, even before the launch (nothing is started).
    static Result<std::string> checkedOutput(const std::string& executable,
                                             const std::vector<std::string>& arguments,
                                             double timeoutSeconds, std::size_t maximumOutputBytes,
                                             bool includeStandardError,
                                             const std::function<bool()>& isCancelled = {});
    // The same with standard error discarded; the empty text on any failure.
    static std::string output(const std::string& executable,
                              const std::vector<std::string>& arguments, double timeoutSeconds,
                              std::size_t maximumOutputBytes,
                              const std::function<bool()>& isCancelled = {});

    // The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
    static std::string decodeLossily(std::string_view bytes);
};

// Stops a child of ours: SIGTERM, up to gracePeriod, SIGKILL, up to killTimeout. Errors in
// the domain "RuntimeProcessTermination": killFailed (1, "errno" in the user info) and
// timedOut (2).
class RuntimeProcessTermination {
public:
    RuntimeProcessTermination() = delete;
    static Status stop(Process& process, double gracePeriodSeconds, double killTimeoutSeconds);
};

}  // namespace tavrin::platform
