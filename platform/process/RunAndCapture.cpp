#include "platform/process/RunAndCapture.hpp"

#include "platform/process/Process.hpp"
#include "platform/process/ProcessError.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Capture {
    UniqueFd fd;
    std::string text;
    bool truncated = false;
};

// Reads what the pipe holds now; closes it at end of input. False on a read error.
bool drain(Capture& capture, std::size_t limit) {
    char buffer[16 * 1024];
    while (capture.fd) {
        const ssize_t n = ::read(capture.fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            const auto count = static_cast<std::size_t>(n);
            const std::size_t room = limit > capture.text.size() ? limit - capture.text.size() : 0;
            capture.text.append(buffer, std::min(room, count));
            if (count > room) capture.truncated = true;
        } else if (n == 0) {
            capture.fd.reset();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

int remainingMs(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

Result<CapturedRun> runAndCapture(ProcessOptions options, std::chrono::milliseconds timeout,
                                  std::size_t outputLimit) {
    options.standardOutput = StdioMode::pipe;
    options.standardError = StdioMode::pipe;
    auto spawned = Process::spawn(options);
    if (!spawned) return spawned.takeError();
    Process& child = *spawned;
    child.takeStandardInput().reset();

    Capture captures[2];
    captures[0].fd = child.takeStandardOutput();
    captures[1].fd = child.takeStandardError();
    for (auto& capture : captures) {
        const int flags = ::fcntl(capture.fd.get(), F_GETFL);
        ::fcntl(capture.fd.get(), F_SETFL, flags | O_NONBLOCK);
    }

    const auto deadline = Clock::now() + timeout;
    bool timedOut = false;
    while (true) {
        pollfd entries[3] = {{captures[0].fd.get(), POLLIN, 0},
                             {captures[1].fd.get(), POLLIN, 0},
                             {child.pidfd(), POLLIN, 0}};
        const int rc = ::poll(entries, 3, remainingMs(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return makeProcessError(ProcessErrorCode::waitFailed, "Could not wait for the child",
                                    errno);
        }
        for (auto& capture : captures) {
            if (!drain(capture, outputLimit))
                return makeProcessError(ProcessErrorCode::readFailed,
                                        "Could not read the child's output", errno);
        }
        if ((entries[2].revents & POLLIN) != 0) break;
        if (rc == 0 && Clock::now() >= deadline) {
            timedOut = true;
            break;
        }
    }

    // The unreaped child keeps its group's id ours: stop whatever of the group still runs (and
    // the child itself at the time-out) before reaping.
    const auto stopped = child.signalGroup(SIGKILL);
    if (timedOut && !stopped.ok()) {
        // A tool that became privileged (pkexec) cannot be killed from here; never block on
        // it. The Process hands it to a reaper thread.
        auto error = stopped.error();
        error.localizedDescription =
            options.executable + " ran past its time-out and could not be stopped";
        return error;
    }
    auto status = child.wait();
    if (!status) return status.takeError();
    // What the child wrote before it ended is in the pipes already.
    for (auto& capture : captures) drain(capture, outputLimit);

    CapturedRun run{*status, std::move(captures[0].text), std::move(captures[1].text),
                    captures[0].truncated || captures[1].truncated, timedOut};
    return run;
}

}  // namespace tavrin::platform
