/*
 * Carries an installed update through its relaunch: the previous process is brought to an end, the
 * replacement is started, and its confirmation decides between commit and rollback. Waiting is
 * done by polling against steady-clock deadlines, so changes to the system time do not affect it.
 * Stops escalate from SIGTERM to SIGKILL, and a process that survives both ends the run with an
 * error instead of a rollback. Every rollback goes through one function, which also starts the
 * restored application.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateRelaunchCoordinator.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace tavrin {
namespace fs = std::filesystem;

namespace {

using Kind = AppUpdateRelaunchError::Kind;
using Clock = std::chrono::steady_clock;

// Negative values count as zero, so a negative timeout expires at once.
Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, value)));
}

// The floor of 10 ms keeps a zero or negative interval from turning the wait loops into busy
// loops.
double pollOf(const AppUpdateRelaunchCoordinator::Options& options) {
    return std::max(0.01, options.pollInterval);
}

void sleepFor(double value) {
    std::this_thread::sleep_for(seconds(value));
}

// Polls while the process still is the recorded one and the deadline is ahead.
void waitWhileMatching(const AppUpdateProcessIdentity& identity, Clock::time_point deadline,
                       double poll, AppUpdateProcessControl& processes) {
    while (processes.matchesRunningProcess(identity) && Clock::now() < deadline) sleepFor(poll);
}

// Returns silently in either case, so callers ask `running()` again afterwards. The last sleep may
// overrun the deadline by about one poll interval.
void waitForExit(AppUpdateProcessControl::Child& child, double timeout, double poll) {
    const auto deadline = Clock::now() + seconds(timeout);
    while (child.running() && Clock::now() < deadline) sleepFor(poll);
}

// The file type is checked as well because directories can also carry the execute permission.
// `stat` follows symbolic links, so a link to a regular file passes.
bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view rawValue(AppUpdateRelaunchOutcome outcome) {
    return outcome == AppUpdateRelaunchOutcome::committed ? "committed" : "rolledBack";
}

std::string AppUpdateRelaunchError::description() const {
    switch (kind) {
        case Kind::restoredApplicationLaunchFailed:
            return "The restored app could not be launched: " + detail;
        case Kind::previousProcessDidNotExit:
            return "The previous app process did not exit.";
        case Kind::previousProcessIdentityUnavailable:
            return "The previous app process identity could not be verified.";
        case Kind::replacementProcessDidNotExit:
            return "The unconfirmed replacement app did not exit; recovery was left intact.";
        case Kind::restoredExecutableMissing:
            return "The restored app executable is missing.";
    }
    // Reached only for a value outside the enumeration.
    return {};
}

// The enumerator's number becomes the error code, 5 for a missing restored executable, for
// example; reordering the kinds would change the codes that callers compare.
Error AppUpdateRelaunchError::toError() const {
    boost::json::object info;
    if (!detail.empty()) info["detail"] = detail;
    return Error(std::string(domain), static_cast<std::int64_t>(kind), description(),
                 std::move(info));
}

bool isAppUpdateRelaunchError(const Error& error, AppUpdateRelaunchError::Kind kind) {
    return error.is(AppUpdateRelaunchError::domain, static_cast<std::int64_t>(kind));
}

// Execute permission is not tested here: `run` checks it separately for the replacement, while for
// a restored tree a failing start reports the problem.
std::optional<fs::path> AppUpdateRelaunchCoordinator::executableURL(const fs::path& tree) {
    const fs::path executable = tree / "bin" / "TAVRINMac";
    struct stat info {};
    if (::stat(executable.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return executable;
    return std::nullopt;
}

Status AppUpdateRelaunchCoordinator::stopPreviousProcessIfNeeded(
    const AppUpdateProcessIdentity& identity, const Options& options,
    AppUpdateProcessControl& processes, const Log& log) {
    const double poll = pollOf(options);
    // The grace period lets the old application finish by itself. With the default limits the
    // whole sequence takes about 20 + 3 + 2 = 25 seconds at worst.
    if (identity.processID > 0)
        waitWhileMatching(identity, Clock::now() + seconds(options.previousExitTimeout), poll,
                          processes);
    // The full identity is compared again before each escalation, so a process that has since
    // taken over the same number is not mistaken for the old one.
    if (!processes.matchesRunningProcess(identity)) return {};
    if (log) log("Update restart forced termination after cleanup timeout");
    processes.signalIfMatching(identity, SIGTERM);
    waitWhileMatching(identity, Clock::now() + seconds(options.previousTermWait), poll, processes);
    if (processes.matchesRunningProcess(identity)) {
        processes.signalIfMatching(identity, SIGKILL);
        waitWhileMatching(identity, Clock::now() + seconds(options.previousKillWait), poll,
                          processes);
    }
    if (processes.matchesRunningProcess(identity))
        return AppUpdateRelaunchError{Kind::previousProcessDidNotExit, {}}.toError();
    return {};
}

Result<AppUpdateRelaunchOutcome> AppUpdateRelaunchCoordinator::rollbackAndRelaunch(
    const AppUpdateTransaction& transaction, AppUpdateProcessControl& processes,
    const AppUpdateTreeVerifier& verifier, const Log& log) {
    // Nothing is started unless the rollback succeeded, since the tree in place could otherwise be
    // the wrong one or incomplete.
    if (auto rolled = transaction.rollback(verifier); !rolled) return rolled.takeError();
    if (log) log("Update transaction rolled back");
    auto executable = executableURL(transaction.applicationURL);
    if (!executable) return AppUpdateRelaunchError{Kind::restoredExecutableMissing, {}}.toError();
    // The restored application gets no confirmation arguments and no token. Its handle is dropped
    // on return while the process runs on, so the outcome says that it was started, not that it
    // became ready.
    auto started = processes.start(*executable, {}, std::nullopt);
    if (!started)
        return AppUpdateRelaunchError{Kind::restoredApplicationLaunchFailed,
                                      started.error().localizedDescription}
            .toError();
    return AppUpdateRelaunchOutcome::rolledBack;
}

Result<AppUpdateRelaunchOutcome> AppUpdateRelaunchCoordinator::run(
    const AppUpdateTransaction& transaction, const Options& options,
    AppUpdateProcessControl& processes, const AppUpdateTreeVerifier& verifier, const Log& log) {
    // If the old process cannot be stopped, the run ends here with the installed tree and the
    // transaction untouched.
    if (options.previousProcessIdentity)
        if (auto stopped = stopPreviousProcessIfNeeded(*options.previousProcessIdentity, options,
                                                       processes, log);
            !stopped)
            return stopped.takeError();

    std::optional<fs::path> executable = options.replacementExecutableURL;
    if (!executable) executable = executableURL(transaction.applicationURL);
    // A replacement that cannot be executed is treated like one that failed to start: the previous
    // tree comes back.
    if (!executable || !isExecutableFile(*executable))
        return rollbackAndRelaunch(transaction, processes, verifier, log);

    std::vector<std::string> arguments = options.replacementArgumentsPrefix;
    for (auto& argument : transaction.launchConfirmationArguments())
        arguments.push_back(std::move(argument));
    // The newline ends the token as one line on the replacement's standard input.
    auto started = processes.start(*executable, arguments, transaction.authenticationToken + "\n");
    if (!started) {
        if (log) log("Update replacement launch failed: " + started.error().localizedDescription);
        return rollbackAndRelaunch(transaction, processes, verifier, log);
    }
    auto& replacement = **started;

    // An empty optional means "not confirmed yet, keep waiting". A failed commit is a filled one
    // holding the error, so it ends the run and does not fall through to a rollback.
    auto commitIfConfirmed = [&]() -> std::optional<Result<AppUpdateRelaunchOutcome>> {
        if (!transaction.isLaunchConfirmed()) return std::nullopt;
        if (auto committed = transaction.commit(verifier); !committed)
            return Result<AppUpdateRelaunchOutcome>(committed.takeError());
        if (log) log("Update transaction committed");
        return Result<AppUpdateRelaunchOutcome>(AppUpdateRelaunchOutcome::committed);
    };

    const double poll = pollOf(options);
    const auto deadline = Clock::now() + seconds(options.confirmationTimeout);
    while (true) {
        // The confirmation is read before the liveness test, so a replacement that confirmed and
        // then exited is still committed. The deadline is tested after the sleep, which gives even
        // a zero timeout one polling round; 20 seconds at 0.1 allow roughly 200.
        if (auto done = commitIfConfirmed()) return std::move(*done);
        if (!replacement.running()) break;
        sleepFor(poll);
        if (Clock::now() >= deadline) break;
    }
    // A confirmation written during the last sleep, or by a replacement that exited right after
    // writing it, still counts: read once more before anything is stopped or undone.
    if (auto done = commitIfConfirmed()) return std::move(*done);

    // An unconfirmed replacement has to be gone before the rollback, which would otherwise
    // exchange the tree beneath a running process.
    if (replacement.running()) {
        replacement.signal(SIGTERM);
        waitForExit(replacement, options.replacementTermWait, poll);
        if (replacement.running()) {
            replacement.signal(SIGKILL);
            waitForExit(replacement, options.replacementKillWait, poll);
        }
    }
    // Surviving SIGKILL past its wait leaves the transaction as it is, so a later recovery can
    // still decide.
    if (replacement.running())
        return AppUpdateRelaunchError{Kind::replacementProcessDidNotExit, {}}.toError();
    return rollbackAndRelaunch(transaction, processes, verifier, log);
}

}  // namespace tavrin
