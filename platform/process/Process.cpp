/*
 * Starts child processes, waits for them and stops them, using a pidfd as the handle of a child
 * that is not yet reaped. spawn validates the options, makes the pipes and then either calls
 * posix_spawn or forks, in which case the child reports a failed setup through a close-on-exec
 * pipe. All waits end in reap, which stores the status and closes the pidfd. From then on the pid
 * may belong to another process, so the methods test pidfd_ before they use pid_. Destroying a
 * Process that still holds its child kills and reaps it.
 */
#include "platform/process/Process.hpp"

#include "platform/process/ProcessError.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <tuple>

extern char** environ;

namespace tavrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 with errno set on failure. The kernel makes every pidfd close-on-exec, so later
// children do not inherit it.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int pidfdSendSignal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

// What the child reports through the error pipe when it cannot get to the new program.
enum class ChildStage : int { setup = 1, stdio = 2, workingDirectory = 3, exec = 4 };
// Travels through the pipe as raw bytes, which works because both ends are the same program image
// on either side of fork.
struct ChildFailure {
    ChildStage stage;
    int errorNumber;
};

// Everything the child uses, made before fork: the child may only make async-signal-safe
// calls, so it allocates nothing.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr;
    int stdio[3] = {-1, -1, -1};  // -1: keep the parent's
    int errorPipe = -1;
    // Bound for the slowest descriptor sweep; 0 means unknown and makes that sweep refuse to run.
    long descriptorLimit = 0;
    bool ownGroup = true;
    bool newSession = false;
    int deathSignal = 0;  // 0: none
    // The parent's pid taken before fork, which the child compares with getppid.
    pid_t parent = -1;
};

// Sends the current errno to the parent, so it must be called before anything else can change
// errno. It leaves by _exit, because exit would run the parent's atexit handlers and flush its
// copied stdio buffers a second time.
[[noreturn]] void failChild(int errorPipe, ChildStage stage) noexcept {
    const ChildFailure failure{stage, errno};
    const char* bytes = reinterpret_cast<const char*>(&failure);
    std::size_t written = 0;
    while (written < sizeof failure) {
        const ssize_t n = ::write(errorPipe, bytes + written, sizeof failure - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::_exit(127);
}

// Runs in the forked child and ends in execve or failChild, apart from the quiet exit when the
// parent is gone. Descriptors are moved before they are swept, and signals are unblocked last,
// when their default actions are in place.
[[noreturn]] void runChild(ChildPlan& plan) noexcept {
    if (plan.newSession) {
        // A new session also makes the child leader of a new process group, so setpgid is needed
        // only in the other branch.
        if (::setsid() < 0) failChild(plan.errorPipe, ChildStage::setup);
    } else if (plan.ownGroup && ::setpgid(0, 0) != 0) {
        failChild(plan.errorPipe, ChildStage::setup);
    }
    if (plan.deathSignal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.deathSignal) != 0)
            failChild(plan.errorPipe, ChildStage::setup);
        // A parent that died before the call above never sends the signal.
        if (::getppid() != plan.parent) ::_exit(127);
    }

    // Handlers are reset by exec, but ignored signals are not. Every signal is still blocked
    // (the parent blocked them around fork), so no handler of the parent runs here.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    // SIGKILL and SIGSTOP cannot be changed. Results are ignored because the C library refuses the
    // few realtime signals it reserves for itself.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &action, nullptr);
    }

    // Lift every descriptor we keep above standard error first, so that a dup2 onto 0..2 never
    // overwrites one that is still needed (the parent may have had 0..2 closed).
    int* kept[] = {&plan.stdio[0], &plan.stdio[1], &plan.stdio[2], &plan.errorPipe};
    for (int* fd : kept) {
        if (*fd >= 0 && *fd <= STDERR_FILENO) {
            // Takes the lowest free number from 3 up. Lifting also ensures that source and target
            // differ below: dup2 of a descriptor onto itself does nothing and would leave
            // close-on-exec set, so the program would lose it.
            const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) failChild(plan.errorPipe, ChildStage::stdio);
            *fd = moved;
        }
    }
    for (int target = 0; target <= STDERR_FILENO; ++target) {
        if (plan.stdio[target] < 0) continue;
        // The copy made by dup2 does not carry close-on-exec, so 0 to 2 survive execve while the
        // original is closed by it.
        while (::dup2(plan.stdio[target], target) < 0) {
            if (errno != EINTR) failChild(plan.errorPipe, ChildStage::stdio);
        }
    }

    const int lowest = STDERR_FILENO + 1;
    // Tries the sweeps from cheapest to slowest and stops at the first that works. Marking instead
    // of closing keeps the error pipe usable until execve, which then closes it together with the
    // rest.
    if (!detail::markCloseOnExecFrom(lowest, detail::DescriptorSweep::closeRange, 0) &&
        !detail::markCloseOnExecFrom(lowest, detail::DescriptorSweep::procSelfFd, 0))
        detail::markCloseOnExecFrom(lowest, detail::DescriptorSweep::upToLimit,
                                    plan.descriptorLimit);

    // Comes before execve, so a relative executable path is resolved against the new working
    // directory.
    if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0)
        failChild(plan.errorPipe, ChildStage::workingDirectory);

    // A signal that arrived while blocked takes its default action here and may end the child
    // before execve. The parent then reads no report, and the death shows up as an ordinary exit
    // status.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    // Reached only when execve failed, since a successful call does not return.
    failChild(plan.errorPipe, ChildStage::exec);
}

// Maps the stage and errno to an error code that callers can tell apart: ENOENT from execve gives
// executableNotFound, but ENOENT from chdir gives workingDirectoryFailed.
Error childFailureError(const ChildFailure& failure, const std::string& path) {
    Error error;
    const int e = failure.errorNumber;
    switch (failure.stage) {
        case ChildStage::exec:
            // execve also answers ENOENT when a script exists but its interpreter does not, so the
            // named path itself may be present.
            if (e == ENOENT || e == ENOTDIR)
                error = makeProcessError(ProcessErrorCode::executableNotFound,
                                         "Could not find " + path, e);
            else if (e == EACCES || e == EPERM)
                error = makeProcessError(ProcessErrorCode::permissionDenied,
                                         "Not allowed to run " + path, e);
            else
                error = makeProcessError(ProcessErrorCode::spawnFailed, "Could not run " + path, e);
            break;
        case ChildStage::workingDirectory:
            error = makeProcessError(ProcessErrorCode::workingDirectoryFailed,
                                     "Could not enter the working directory for " + path, e);
            break;
        case ChildStage::setup:
        case ChildStage::stdio:
        default:
            error = makeProcessError(ProcessErrorCode::spawnFailed,
                                     "Could not prepare the child for " + path, e);
            break;
    }
    error.userInfo["path"] = path;
    return error;
}

// For failures on the parent's side; it carries the path in userInfo just as childFailureError
// does.
Error startError(const std::string& what, const std::string& path, int errorNumber) {
    auto error =
        makeProcessError(ProcessErrorCode::spawnFailed, what + " for " + path, errorNumber);
    error.userInfo["path"] = path;
    return error;
}

// The system calls take C strings, so "a\0b" would silently reach the child as "a".
bool holdsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Milliseconds left until deadline for poll(), rounded up so a wait never ends early.
int remainingMs(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // With 0.2 ms left this gives 1; rounding down would give 0 and make the callers' loops spin
    // until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // poll takes an int, so longer waits are capped here and the loop in pollExited goes on with
    // the remainder.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// si_status holds the exit code or the signal number, depending on si_code.
ExitStatus statusFrom(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_KILLED:
            return ExitStatus::killedBy(info.si_status);
        case CLD_DUMPED:
            return ExitStatus::killedBy(info.si_status, true);
        case CLD_EXITED:
        default:
            return ExitStatus::exitedWith(info.si_status);
    }
}

// kill(2) of the group, falling back to the child itself when the group is gone (the child
// moved to another group). Returns 0 or the errno.
int signalGroupOrChild(pid_t pid, int pidfd, int sig) {
    // A negative pid addresses a group: for child 42, kill(-42, sig) reaches every member of group
    // 42 that we may signal.
    if (::kill(-pid, sig) == 0) return 0;
    // Only a missing group leads to the fallback; other errors, such as EPERM, go back to the
    // caller.
    if (errno != ESRCH) return errno;
    return pidfdSendSignal(pidfd, sig) == 0 ? 0 : errno;
}

// posix_spawn with the child's standard descriptors, everything past them closed, every signal
// unblocked at its default action and (ownGroup) a process group of its own. Returns 0 or the
// errno, the program's own when it could not be run.
int spawnSharingMemory(const char* path, char* const* argv, char* const* envp, const int stdio[3],
                       bool ownGroup, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    // Each step runs only while rc is 0, so the first error is kept and both objects are still
    // destroyed at the end.
    int rc = 0;
    for (int slot = 0; slot <= STDERR_FILENO && rc == 0; ++slot) {
        if (stdio[slot] >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions, stdio[slot], slot);
    }
    // File actions run in the order they were added, so the sources are closed only after they
    // have been copied onto 0 to 2.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes, flags);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 means a new group with the child's own pid as its id. It has no effect unless
    // POSIX_SPAWN_SETPGROUP was set above.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attributes, 0);
    // Returns the error number directly and does not report it through errno.
    if (rc == 0) rc = ::posix_spawn(&pid, path, &actions, &attributes, argv, envp);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

namespace detail {

// Called between fork and exec, so it uses plain system calls and a stack buffer; opendir could
// allocate and deadlock on a lock that another thread held at fork. A false result tells the
// caller to try another sweep.
bool markCloseOnExecFrom(int lowest, DescriptorSweep sweep, long limit) noexcept {
    switch (sweep) {
        case DescriptorSweep::closeRange:
            // Covers lowest up to the largest unsigned value. A kernel that lacks the call or the
            // flag makes this return false.
            return ::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U,
                             static_cast<unsigned>(CLOSE_RANGE_CLOEXEC)) == 0;
        case DescriptorSweep::procSelfFd: {
            const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) return false;
            // linux_dirent64: u64 d_ino, s64 d_off, u16 d_reclen, u8 d_type, char d_name[].
            constexpr std::size_t reclenOffset = 16;
            constexpr std::size_t nameOffset = 19;
            alignas(8) char buffer[4096];
            while (true) {
                // Each call fills the buffer with as many whole entries as fit and returns their
                // size in bytes; 0 means the end of the folder.
                const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    ::close(folder);
                    return false;
                }
                if (n == 0) break;
                for (long offset = 0; offset < n;) {
                    const char* entry = buffer + offset;
                    unsigned short length = 0;
                    // Copied out with memcpy because the buffer is plain chars. The length leads
                    // to the next entry, and a zero would keep the loop on the same one, hence the
                    // check below.
                    std::memcpy(&length, entry + reclenOffset, sizeof length);
                    if (length == 0) break;
                    long fd = 0;
                    bool digits = false;
                    // Reads the name as a number: "17" gives 1, then 17. "." and ".." have no
                    // digits and are skipped.
                    for (const char* c = entry + nameOffset; *c >= '0' && *c <= '9'; ++c) {
                        digits = true;
                        fd = fd * 10 + (*c - '0');
                        // Stops before fd can overflow; the range test below then rejects the
                        // value.
                        if (fd > INT_MAX) break;
                    }
                    // The folder's own descriptor is left out, as it was opened close-on-exec and
                    // is closed after the loop.
                    if (digits && fd >= lowest && fd <= INT_MAX && fd != folder)
                        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
                    offset += length;
                }
            }
            ::close(folder);
            return true;
        }
        case DescriptorSweep::upToLimit: {
            if (limit <= 0) return false;
            const int end = limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
            // With lowest 3 and a limit of 1024 this visits 3 to 1023. For numbers that are not
            // open, fcntl merely fails, so its result is ignored.
            for (int fd = lowest; fd < end; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            return true;
        }
    }
    return false;
}

}  // namespace detail

// May block until the killed child has been reaped. It does nothing after a successful wait or
// release.
Process::~Process() {
    killAndReap();
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      status_(other.status_),
      ownGroup_(other.ownGroup_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.pid_ = -1;
    // Copying an optional leaves the source set, so it is cleared here; otherwise the moved-from
    // object would still answer with this child's status.
    other.status_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is ended first, since overwriting its pidfd would leave it running
        // with nobody to reap it.
        killAndReap();
        pid_ = other.pid_;
        pidfd_ = std::move(other.pidfd_);
        status_ = other.status_;
        ownGroup_ = other.ownGroup_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.pid_ = -1;
        other.status_.reset();
    }
    return *this;
}

// Returns once the program is running or its start has failed, so a missing executable is reported
// here and not as exit code 127. All strings and arrays for the child are built first, because the
// forked child may not allocate.
Result<Process> Process::spawn(const ProcessOptions& options) {
    const std::string& path = options.executable;
    if (path.empty() || holdsNul(path))
        return makeProcessError(ProcessErrorCode::invalidOptions, "Invalid executable path");
    for (const auto& argument : options.arguments) {
        if (holdsNul(argument))
            return makeProcessError(ProcessErrorCode::invalidOptions,
                                    "An argument for " + path + " holds a NUL byte");
    }
    if (options.workingDirectory &&
        (options.workingDirectory->empty() || holdsNul(*options.workingDirectory)))
        return makeProcessError(ProcessErrorCode::invalidOptions,
                                "Invalid working directory for " + path);
    auto environment = options.environment.entries(environ);
    if (!environment) return environment.takeError();

    std::vector<char*> argv;
    // Two extra slots: the path as argv[0] and the closing null pointer.
    argv.reserve(options.arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : options.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment->size() + 1);
    // Only pointers are stored, so environment must stay alive and unchanged until the child has
    // started.
    for (auto& entry : *environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The child's ends (given to the child, closed here after fork) and the parent's ends.
    UniqueFd childEnds[3];
    UniqueFd parentEnds[3];
    UniqueFd devNull;
    const StdioMode modes[3] = {options.standardInput, options.standardOutput,
                                options.standardError};
    for (int slot = 0; slot < 3; ++slot) {
        if (modes[slot] == StdioMode::null) {
            // One descriptor serves all null slots, opened for reading and writing because it may
            // become standard input as well as an output.
            if (!devNull) {
                devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!devNull) return startError("Could not open /dev/null", path, errno);
            }
        } else if (modes[slot] == StdioMode::pipe) {
            int ends[2];
            // O_CLOEXEC is set in the same call, so a child started by another thread at this
            // moment cannot carry the pipe into its program and hold it open.
            if (::pipe2(ends, O_CLOEXEC) != 0)
                return startError("Could not make a pipe", path, errno);
            // Standard input: the child reads; output and error: the child writes.
            const int childSide = slot == 0 ? 0 : 1;
            // ends[0] is the read end. For slot 0 the child gets ends[0] and the parent ends[1];
            // for slots 1 and 2 it is the other way round.
            childEnds[slot].reset(ends[childSide]);
            parentEnds[slot].reset(ends[1 - childSide]);
        }
    }
    // The running child with the parent's ends; without a pidfd it is killed and reaped.
    const auto adopt = [&](pid_t pid, UniqueFd pidfd, int pidfdError) -> Result<Process> {
        // Nothing in this class can wait for or signal a child without a pidfd, so it is not left
        // running.
        if (!pidfd) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return startError("Could not open a pidfd", path, pidfdError);
        }
        Process process(pid, std::move(pidfd));
        // setsid makes a group too, so either option allows the group to be signalled.
        process.ownGroup_ = options.ownProcessGroup || options.newSession;
        process.stdin_ = std::move(parentEnds[0]);
        process.stdout_ = std::move(parentEnds[1]);
        process.stderr_ = std::move(parentEnds[2]);
        return process;
    };
    // A slot that stays -1 is neither null nor pipe, and the child keeps the parent's descriptor
    // there.
    int childStdio[3] = {-1, -1, -1};
    for (int slot = 0; slot < 3; ++slot) {
        if (modes[slot] == StdioMode::null) childStdio[slot] = devNull.get();
        if (modes[slot] == StdioMode::pipe) childStdio[slot] = childEnds[slot].get();
    }
    // The child's descriptors must lie past standard error, so that no dup2 onto 0...2 lands
    // on one still to be given; a parent with 0...2 closed starts by fork, which moves them.
    const bool lightweight = options.lightweightStart && !options.parentDeathSignal &&
                             !options.newSession && !options.workingDirectory &&
                             std::all_of(std::begin(childStdio), std::end(childStdio),
                                         [](int fd) { return fd < 0 || fd > STDERR_FILENO; });
    // The fast start has no step for a death signal, a session or a working directory, so any of
    // these options leads to fork below.
    if (lightweight) {
        pid_t pid = -1;
        const int rc = spawnSharingMemory(path.c_str(), argv.data(), envp.data(), childStdio,
                                          options.ownProcessGroup, pid);
        // The parent must drop its copies of the child's ends, or its own write end would keep the
        // output pipes from ever reaching end of file.
        for (auto& end : childEnds) end.reset();
        devNull.reset();
        // posix_spawn does not tell which step failed, so the error is treated as coming from
        // exec: ENOENT becomes executableNotFound.
        if (rc != 0) return childFailureError(ChildFailure{ChildStage::exec, rc}, path);
        UniqueFd pidfd(pidfdOpen(pid));
        const int pidfdError = errno;
        return adopt(pid, std::move(pidfd), pidfdError);
    }

    int errorEnds[2];
    // This pipe tells success from failure. A successful execve closes the child's write end and
    // the parent reads end of file; a failure delivers a ChildFailure first.
    if (::pipe2(errorEnds, O_CLOEXEC) != 0) return startError("Could not make a pipe", path, errno);
    UniqueFd errorRead(errorEnds[0]);
    UniqueFd errorWrite(errorEnds[1]);

    // The plan only borrows from options, argv and envp. The child works on its own copy of this
    // memory after fork.
    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.workingDirectory = options.workingDirectory ? options.workingDirectory->c_str() : nullptr;
    for (int slot = 0; slot < 3; ++slot) plan.stdio[slot] = childStdio[slot];
    plan.errorPipe = errorWrite.get();
    plan.ownGroup = options.ownProcessGroup;
    plan.newSession = options.newSession;
    plan.deathSignal = options.parentDeathSignal.value_or(0);
    plan.parent = ::getpid();
    struct rlimit limit {};
    // Asked before fork. If it fails, the limit stays 0 and the last sweep is not used.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        plan.descriptorLimit =
            limit.rlim_cur == RLIM_INFINITY ? INT_MAX : static_cast<long>(limit.rlim_cur);

    // Signals are blocked from before fork until the parent restores its own mask, which it does
    // whether fork worked or not.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    // Saved at once, because the calls that follow may change errno before the failure is
    // reported.
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    for (auto& end : childEnds) end.reset();
    devNull.reset();
    // Must happen before the read loop: with its own write end open, the parent would never see
    // end of file and would hang.
    errorWrite.reset();
    if (pid < 0) return startError("Could not fork", path, forkError);

    // The child has not been reaped, so its pid still refers to it even if it has already exited.
    // A failure is judged only in adopt, so the child's own report comes first.
    UniqueFd pidfd(pidfdOpen(pid));
    const int pidfdError = errno;

    ChildFailure failure{};
    std::size_t received = 0;
    // Blocks until the child reaches execve or exits; the loop collects a report that arrives in
    // parts.
    while (received < sizeof failure) {
        const ssize_t n = ::read(errorRead.get(), reinterpret_cast<char*>(&failure) + received,
                                 sizeof failure - received);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
    }
    // Nothing received means that execve closed the pipe or that the child died without a report.
    // Both count as started, and a later wait tells how it ended.
    if (received > 0) {
        // The child reported why it could not run the program and exits at once.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (received < sizeof failure)
            return startError("The child ended before running the program", path, 0);
        return childFailureError(failure, path);
    }
    return adopt(pid, std::move(pidfd), pidfdError);
}

// The one place that collects the child's status for callers. An empty optional means that it is
// still running, which can only happen when options holds WNOHANG.
Result<std::optional<ExitStatus>> Process::reap(int options) {
    if (!pidfd_) {
        // The kernel gives out a status once, so repeated waits are answered from the stored copy.
        if (status_) return status_;
        return makeProcessError(ProcessErrorCode::notRunning, "No child to wait for");
    }
    // Must start zeroed: with WNOHANG and a running child, waitid succeeds and leaves si_pid at 0,
    // which is how that case is recognised below.
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | options);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 && errno == EINVAL) {
        // Kernels before 5.4 have no P_PIDFD; the pid is still ours while it is unreaped.
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | options);
        } while (rc < 0 && errno == EINTR);
    }
    if (rc < 0)
        return makeProcessError(ProcessErrorCode::waitFailed, "Could not wait for the child",
                                errno);
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    status_ = statusFrom(info);
    // Once reaped, the pid may be given to a new process. The empty pidfd_ keeps signal,
    // signalGroup and terminate from using it.
    pidfd_.reset();
    return status_;
}

// A pidfd becomes readable when its process exits. The child is not reaped here, which terminate
// relies on to signal the group afterwards.
Result<bool> Process::pollExited(int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        const int rc = ::poll(&entry, 1, remainingMs(deadline));
        if (rc > 0) return true;
        if (rc == 0) {
            // poll may time out early when remainingMs capped the wait, so only the clock decides
            // that time is up.
            if (Clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR)
            return makeProcessError(ProcessErrorCode::waitFailed, "Could not wait for the child",
                                    errno);
    }
}

Result<std::optional<ExitStatus>> Process::tryWait() {
    return reap(WNOHANG);
}

Result<std::optional<ExitStatus>> Process::waitFor(std::chrono::milliseconds timeout) {
    // Without a pidfd there is nothing to poll; reap answers with the stored status or with
    // notRunning.
    if (!pidfd_) return reap(WNOHANG);
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto left = remainingMs(deadline);
        auto exited = pollExited(left);
        if (!exited) return exited.takeError();
        auto reaped = reap(WNOHANG);
        // Ends on an error, on a status, or when no time was left at the start of this round. A
        // zero timeout therefore still polls and reaps once.
        if (!reaped || *reaped || left == 0) return reaped;
    }
}

Result<ExitStatus> Process::wait() {
    auto reaped = reap(0);
    if (!reaped) return reaped.takeError();
    // Unwraps the Result and then the optional, which holds a value because waitid without WNOHANG
    // returns only when the child has ended.
    return **reaped;
}

boost::asio::awaitable<Result<ExitStatus>> Process::asyncWait() {
    namespace asio = boost::asio;
    if (!pidfd_) {
        auto reaped = reap(WNOHANG);
        if (!reaped) co_return reaped.takeError();
        // With no pidfd, reap returns an error or the stored status and no empty optional, so the
        // second dereference is valid.
        co_return **reaped;
    }
    auto executor = co_await asio::this_coro::executor;
    // The descriptor closes what it holds and Asio makes it non-blocking: give it a pidfd of its
    // own (a separate open file), so later blocking waits on ours still block. The child is not
    // reaped yet, so its pid cannot have been reused.
    const int duplicate = pidfdOpen(pid_);
    if (duplicate < 0)
        co_return makeProcessError(ProcessErrorCode::waitFailed, "Could not wait for the child",
                                   errno);
    asio::posix::stream_descriptor descriptor(executor);
    boost::system::error_code assignError;
    descriptor.assign(duplicate, assignError);
    if (assignError) {
        ::close(duplicate);
        co_return makeProcessError(ProcessErrorCode::waitFailed, "Could not wait for the child",
                                   assignError.value());
    }

    while (true) {
        // Asio watches the descriptor edge-triggered: an exit between registering it and
        // queueing the wait could be spent with no wait queued. Look once more after queueing.
        auto initiation = [](auto handler, asio::posix::stream_descriptor* watched) {
            watched->async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
            pollfd entry{watched->native_handle(), POLLIN, 0};
            // If the child has already exited, the queued wait is cancelled so that the coroutine
            // resumes. It completes with operation_aborted, which the reap below turns into the
            // real status.
            if (::poll(&entry, 1, 0) > 0) {
                boost::system::error_code ignored;
                watched->cancel(ignored);
            }
        };
        // as_tuple delivers the error as a value, so a cancelled wait comes back through outcome
        // and not as an exception.
        auto token = asio::as_tuple(asio::use_awaitable);
        std::tuple<boost::system::error_code> outcome;
        try {
            outcome =
                co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
                    initiation, token, &descriptor);
        } catch (const boost::system::system_error& failure) {
            // A coroutine cancelled before the wait began: Asio throws instead of waiting.
            outcome = std::make_tuple(failure.code());
        }
        const auto error = std::get<0>(outcome);
        // Reaping comes before the error is looked at: operation_aborted may come from the cancel
        // above as well as from the caller, and a finished child wins in both cases.
        auto reaped = reap(WNOHANG);
        if (!reaped) co_return reaped.takeError();
        if (*reaped) co_return **reaped;
        if (error == asio::error::operation_aborted)
            co_return makeProcessError(ProcessErrorCode::cancelled, "The wait was cancelled");
        if (error)
            co_return makeProcessError(ProcessErrorCode::waitFailed, "Could not wait for the child",
                                       error.value());
    }
}

Status Process::signal(int sig) {
    if (!pidfd_) return makeProcessError(ProcessErrorCode::notRunning, "No child to signal");
    // Going through the pidfd means the signal can reach only this child, even if its pid number
    // were reused.
    if (pidfdSendSignal(pidfd_.get(), sig) != 0)
        return makeProcessError(ProcessErrorCode::signalFailed, "Could not signal the child",
                                errno);
    return {};
}

Status Process::signalGroup(int sig) {
    if (!pidfd_) return makeProcessError(ProcessErrorCode::notRunning, "No child group to signal");
    // A child in our own group has no group apart from us: it alone is signalled.
    if (!ownGroup_) return signal(sig);
    // The unreaped child holds its pid, so the group's id cannot have been reused.
    if (::kill(-pid_, sig) != 0)
        return makeProcessError(ProcessErrorCode::signalFailed,
                                "Could not signal the child's group", errno);
    return {};
}

// Sends SIGTERM, waits for the grace period, then sends SIGKILL and waits again. On timedOut the
// child stays unreaped and the object keeps its pidfd, so the call can be repeated.
Result<ExitStatus> Process::terminate(std::chrono::milliseconds gracePeriod,
                                      std::chrono::milliseconds killTimeout) {
    if (!pidfd_) return wait();
    const auto milliseconds = [](std::chrono::milliseconds span) {
        // Fits the span into poll's int: -5 ms becomes 0, and 3,000,000,000 ms becomes INT_MAX.
        return span.count() > INT_MAX ? INT_MAX : span.count() < 0 ? 0 : int(span.count());
    };
    // The result is ignored because the SIGKILL step checks for errors. SIGCONT follows because a
    // stopped process acts on a pending SIGTERM only after it is continued.
    signalGroupOrChild(pid_, pidfd_.get(), SIGTERM);
    ::kill(-pid_, SIGCONT);
    auto exited = pollExited(milliseconds(gracePeriod));
    if (!exited) return exited.takeError();
    // Still before reaping: the zombie keeps the group's id ours.
    const int killError = signalGroupOrChild(pid_, pidfd_.get(), SIGKILL);
    // SIGKILL goes to the group even when the child itself has exited, to end helpers it left
    // behind. Its error matters only while the child is still running, and ESRCH means that
    // nothing was left to signal.
    if (!*exited && killError != 0 && killError != ESRCH)
        return makeProcessError(ProcessErrorCode::signalFailed, "Could not stop the child",
                                killError);
    if (!*exited) {
        exited = pollExited(milliseconds(killTimeout));
        if (!exited) return exited.takeError();
        if (!*exited)
            return makeProcessError(ProcessErrorCode::timedOut,
                                    "The child did not end after SIGKILL");
    }
    // The child is known to have exited by now, so this only collects its status.
    return wait();
}

// Hands the pid and pidfd to the caller, who must now reap the child. The pipe ends stay in this
// object, and its destructor no longer touches the child.
std::optional<Process::Released> Process::release() {
    if (!pidfd_) return std::nullopt;
    Released released{pid_, std::move(pidfd_)};
    pid_ = -1;
    return released;
}

void Process::killAndReap() noexcept {
    if (!pidfd_) return;
    ::kill(-pid_, SIGKILL);
    // The group signal above finds nothing when the child has no group of its own, so the child is
    // also signalled directly.
    if (pidfdSendSignal(pidfd_.get(), SIGKILL) != 0 && errno == EPERM) {
        // A child we may not signal (it became privileged): never block on it here, and never
        // leave its zombie behind either.
        try {
            // The thread captures only the descriptor and not this object, which may be gone long
            // before the child ends.
            std::thread([fd = pidfd_.release()] {
                siginfo_t info{};
                while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED) < 0 &&
                       errno == EINTR) {
                }
                ::close(fd);
            }).detach();
        } catch (...) {
            pidfd_.reset();  // no thread to be had: the zombie stays until this process exits
        }
        return;
    }
    // Blocks until the kill has taken effect, so that no zombie remains.
    auto reaped = reap(0);
    (void)reaped;
    // reap keeps the pidfd when waiting fails; closing it here leaves the object without a child
    // either way.
    pidfd_.reset();
}

}  // namespace tavrin::platform
