/*
 * Runs a child process to its end on the calling thread with a polling loop: each turn empties the
 * non-blocking pipes, checks the deadline and the cancellation test, then sleeps at most 5 ms. A
 * child that overruns gets SIGTERM and then SIGKILL while its output is still being read. The
 * outcome is then settled in a fixed order: still alive, cancelled, timed out, exit status. A
 * separate stop routine sends the same two signals to a child that the caller already holds, but
 * does not read its pipes.
 */
#include "platform/proc/RuntimeProcessCapture.hpp"

#include "TAVRINMacRoutingCore/runtime/NodeFailureSubscriptionRefresh.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/process/Process.hpp"
#include "platform/process/ProcessError.hpp"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Callers here cap their values at 1e7, which keeps the cast to clock ticks in range.
Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

Error captureError(RuntimeProcessCaptureErrorCode code, std::string description,
                   boost::json::object info = {}) {
    return Error(std::string(runtimeProcessCaptureErrorDomain), static_cast<std::int64_t>(code),
                 std::move(description), std::move(info));
}

// Up to 64 reads of 16 KiB; keeps at most limit bytes, reads and drops the rest.
void drain(int fd, std::string& buffer, std::size_t limit) {
    // A negative descriptor is skipped, so the caller need not check first whether a stream is
    // captured.
    if (fd < 0) return;
    char chunk[16384];
    // The bound of 64 reads, 1 MiB in all, returns control to the caller even when the child
    // writes without pause; otherwise the deadline might never be checked.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            // With a limit of 20000, two full chunks keep 16384 and then 3616 bytes, and later
            // ones keep none. Reading goes on past the limit so that the child does not block on a
            // full pipe.
            const std::size_t room = buffer.size() < limit ? limit - buffer.size() : 0;
            buffer.append(chunk, std::min(room, static_cast<std::size_t>(n)));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // end of file, nothing now (EAGAIN) or an error
        }
    }
}

bool setNonBlocking(int fd) {
    // The existing flags are read first and kept. Without O_NONBLOCK, a read from a silent child
    // would block and the time limit could not be held.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool stillRunning(Process& process) {
    // A failed wait counts as not running, so the loops built on this test end instead of polling
    // a child that cannot be waited for.
    if (!process.running()) return false;
    auto waited = process.tryWait();
    return waited.ok() && !waited->has_value();
}

}  // namespace

bool isRuntimeProcessCaptureError(const Error& error, RuntimeProcessCaptureErrorCode code) {
    return error.is(runtimeProcessCaptureErrorDomain, static_cast<std::int64_t>(code));
}

std::string RuntimeProcessCapture::decodeLossily(std::string_view bytes) {
    if (text::isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    // The loop has no step of its own: decodeNext must advance pos on every call, ill-formed bytes
    // included.
    for (std::size_t pos = 0; pos < bytes.size();)
        text::appendUTF8(out, text::decodeNext(bytes, pos));
    return out;
}

Result<std::string> RuntimeProcessCapture::checkedOutput(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         double timeoutSeconds,
                                                         std::size_t maximumOutputBytes,
                                                         bool includeStandardError,
                                                         const std::function<bool()>& isCancelled) {
    // An empty function means that the run cannot be cancelled.
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    if (cancelled()) return cancellationError();
    ProcessOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.standardInput = StdioMode::null;
    options.standardOutput = StdioMode::pipe;
    options.standardError = includeStandardError ? StdioMode::pipe : StdioMode::null;
    auto spawned = Process::spawn(options);
    if (!spawned) return spawned.takeError();
    Process process = std::move(*spawned);
    UniqueFd out = process.takeStandardOutput();
    UniqueFd err = process.takeStandardError();
    // The child has already started at this point, so a failure here must kill it and wait for it
    // before returning.
    if (!setNonBlocking(out.get()) || (err && !setNonBlocking(err.get()))) {
        (void)process.signal(SIGKILL);
        (void)process.wait();
        return captureError(RuntimeProcessCaptureErrorCode::pipeSetupFailed,
                            "Could not configure command output capture.");
    }

    std::string buffer;
    // Both streams share one buffer and one limit. Each pass takes standard output first, so the
    // text may not keep the order in which the child wrote across the two.
    const auto drainAll = [&] {
        drain(out.get(), buffer, maximumOutputBytes);
        drain(err.get(), buffer, maximumOutputBytes);
    };
    // Waits for the child to exit, at most for the span, and keeps draining meanwhile: a child
    // that writes while shutting down would otherwise block on a full pipe and be killed for it.
    const auto pollFor = [&](Clock::duration span) {
        const auto until = Clock::now() + span;
        while (stillRunning(process)) {
            drainAll();
            const auto now = Clock::now();
            if (now >= until) break;
            std::this_thread::sleep_for(std::min(until - now, seconds(0.005)));
        }
    };

    bool wasCancelled = false;
    bool terminated = false;
    // A zero or negative limit becomes 10 ms, so the child gets a short chance to run.
    const double limit = std::max(timeoutSeconds, 0.01);
    const auto deadline = Clock::now() + seconds(std::min(limit, 1e7));
    while (stillRunning(process)) {
        drainAll();
        const auto now = Clock::now();
        // Asked on every turn, the deadline's included: when both happen at once, the run is
        // reported as cancelled.
        wasCancelled = cancelled();
        if (now >= deadline || wasCancelled) {
            (void)process.signal(SIGTERM);
            pollFor(seconds(0.25));
            if (stillRunning(process)) {
                (void)process.signal(SIGKILL);
                pollFor(seconds(0.5));
            }
            // Set even if the child answers SIGTERM with exit code 0, because its output may be
            // incomplete.
            terminated = true;
            break;
        }
        std::this_thread::sleep_for(std::min(deadline - now, seconds(0.005)));
    }
    // Collects what the child wrote between the last pass and its exit. It does not wait for end
    // of file, so a grandchild that keeps the pipe open cannot hold up the call.
    drainAll();

    // Tested before cancellation, so a cancelled child that survives both signals is reported as a
    // failed termination.
    if (stillRunning(process)) {
        (void)process.release();  // left to the system
        return captureError(RuntimeProcessCaptureErrorCode::terminationFailed,
                            "The command could not be stopped after its time limit.");
    }
    if (wasCancelled) return cancellationError();
    if (terminated)
        return captureError(RuntimeProcessCaptureErrorCode::timedOut,
                            "The command exceeded its time limit.");
    std::string textOutput = decodeLossily(buffer);
    const auto& status = process.exitStatus();
    // A death by signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
    // Without a status the code is -1, which also counts as failure.
    const int code = status && status->exited() ? status->exitCode()
                                                : (status ? 128 + status->signalNumber() : -1);
    if (code == 0) return textOutput;
    std::string description = textOutput.empty()
                                  ? "Command exited with status " + std::to_string(code) + "."
                                  : textOutput;
    return captureError(RuntimeProcessCaptureErrorCode::unsuccessfulExit, std::move(description),
                        boost::json::object{{"status", code}, {"output", textOutput}});
}

std::string RuntimeProcessCapture::output(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          double timeoutSeconds, std::size_t maximumOutputBytes,
                                          const std::function<bool()>& isCancelled) {
    // Since every error becomes the empty text, a caller cannot tell a failed run from one that
    // printed nothing; checkedOutput keeps them apart.
    auto result = checkedOutput(executable, arguments, timeoutSeconds, maximumOutputBytes, false,
                                isCancelled);
    return result ? std::move(*result) : std::string();
}

Status RuntimeProcessTermination::stop(Process& process, double gracePeriodSeconds,
                                       double killTimeoutSeconds) {
    if (!stillRunning(process)) return {};
    // Polls every 10 ms. The answer comes from a new test after the loop, so an exit during the
    // last sleep still counts, and a limit of 0 or below only checks the present state.
    const auto waitFor = [&](double limit) {
        const auto deadline = Clock::now() + seconds(std::clamp(limit, 0.0, 1e7));
        while (stillRunning(process) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !stillRunning(process);
    };
    (void)process.signal(SIGTERM);
    if (waitFor(gracePeriodSeconds)) return {};
    // ESRCH or notRunning means that the child ended between the last check and the signal. That
    // is no failure, and the wait below confirms it. An error without a usable "errno" is read as
    // 0 and, unless it is notRunning, reported.
    if (Status killed = process.signal(SIGKILL); !killed) {
        const auto* number = killed.error().userInfo.if_contains("errno");
        const std::int64_t error = number && number->is_int64() ? number->get_int64() : 0;
        if (error != ESRCH && !isProcessError(killed.error(), ProcessErrorCode::notRunning))
            return Error("RuntimeProcessTermination", 1, "The process could not be killed",
                         boost::json::object{{"errno", error}});
    }
    if (waitFor(killTimeoutSeconds)) return {};
    return Error("RuntimeProcessTermination", 2, "The process did not stop in time");
}

}  // namespace tavrin::platform
