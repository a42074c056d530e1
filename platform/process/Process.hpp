#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/process/ExitStatus.hpp"
#include "platform/process/ProcessOptions.hpp"
#include "platform/process/UniqueFd.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace tavrin::platform {

// A child process started from a ProcessOptions and waited for through its pidfd.
//
// The child runs in a process group of its own (its id is the child's pid) unless the options
// keep it in ours, with every descriptor past standard error closed and all signals unblocked at
// their default action. The group calls below reach only the child itself when it shares ours.
// Only this object ever reaps the child: there is no waitpid(-1) and no SIGCHLD handler.
//
// When a Process that still owns an unreaped child is destroyed (or assigned over), it sends
// SIGKILL to the child's process group and reaps the child; if the group cannot be signalled
// (a child that became privileged), a background thread reaps it once it exits. Use
// terminate() for a graceful stop, or release() to let the child run on.
//
// One Process is used from one thread (or one strand) at a time.
class Process {
public:
    // The pid and pidfd of a released child. Whoever holds it reaps the child.
    struct Released {
        pid_t pid = -1;
        UniqueFd pidfd;
    };

    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the child. Returns once the child has executed the program, or with the reason
    // it could not (executableNotFound, permissionDenied, workingDirectoryFailed, ...).
    static Result<Process> spawn(const ProcessOptions& options);

    // True while this object owns a child it has not reaped yet.
    bool running() const { return pidfd_.valid(); }
    // The child's pid (kept after reaping for logs); -1 when empty.
    pid_t pid() const { return pid_; }
    // The child's pidfd; -1 once reaped or when empty.
    int pidfd() const { return pidfd_.get(); }
    // The status once reaped.
    const std::optional<ExitStatus>& exitStatus() const { return status_; }

    // The parent's ends of the pipes asked for with StdioMode::pipe (close-on-exec).
    UniqueFd takeStandardInput() { return std::move(stdin_); }
    UniqueFd takeStandardOutput() { return std::move(stdout_); }
    UniqueFd takeStandardError() { return std::move(stderr_); }

    // Reaps the child if it has exited; nothing while it runs.
    Result<std::optional<ExitStatus>> tryWait();
    // Waits up to timeout for the child to exit and reaps it; nothing when it still runs.
    Result<std::optional<ExitStatus>> waitFor(std::chrono::milliseconds timeout);
    // Waits for the child to exit and reaps it.
    Result<ExitStatus> wait();
    // Waits on the calling coroutine's executor without blocking it, and reaps the child.
    // Per-operation cancellation (terminal, partial or total) ends the wait with `cancelled`
    // and leaves the child running; as with any awaitable, co_await in a coroutine that is
    // already cancelled throws operation_aborted (unless throw_if_cancelled(false)). The
    // Process must outlive the wait. Result has no empty state: co_spawn a coroutine that
    // stores the result rather than asyncWait() itself.
    boost::asio::awaitable<Result<ExitStatus>> asyncWait();

    // Sends sig to the child itself.
    Status signal(int sig);
    // Sends sig to every process in the child's group. Refused once the child is reaped: the
    // group's id may then name someone else's group.
    Status signalGroup(int sig);
    // Sends SIGTERM (and SIGCONT, for stopped members) to the group, waits up to gracePeriod
    // for the child to exit, then sends SIGKILL to the group (also when the child exited in
    // time, so no member of its group outlives it) and reaps the child. The status is the
    // child's own: an exit code if it handled SIGTERM, else the signal. A child that has not
    // ended killTimeout after the SIGKILL (stuck in the kernel) fails with `timedOut` and is
    // left unreaped, still owned by this object.
    Result<ExitStatus> terminate(std::chrono::milliseconds gracePeriod,
                                 std::chrono::milliseconds killTimeout = std::chrono::seconds(1));

    // Lets the child run on: this object forgets it, and the caller owns its pidfd and reaping
    // (waitid(P_PIDFD, ...)). Empty when there is no unreaped child.
    std::optional<Released> release();

private:
    Process(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    // Reaps with the given waitid options; nothing with WNOHANG while it runs.
    Result<std::optional<ExitStatus>> reap(int options);
    // Whether the child has exited (its pidfd is readable), without reaping it.
    Result<bool> pollExited(int timeoutMs) const;
    void killAndReap() noexcept;

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<ExitStatus> status_;
    bool ownGroup_ = true;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

namespace detail {

// How the child marks the descriptors it must not inherit as close-on-exec.
enum class DescriptorSweep {
    closeRange,  // close_range(CLOSE_RANGE_CLOEXEC)
    procSelfFd,  // walking /proc/self/fd with getdents64
    upToLimit,   // every number up to RLIMIT_NOFILE
};

// Marks every descriptor from lowest up as close-on-exec; async-signal-safe, for the child
// between fork and exec. The automatic order is closeRange, then procSelfFd, then upToLimit
// (limit is RLIMIT_NOFILE's current value, read before fork). Returns false when the chosen
// way is not available.
bool markCloseOnExecFrom(int lowest, DescriptorSweep sweep, long limit) noexcept;

}  // namespace detail

}  // namespace tavrin::platform
