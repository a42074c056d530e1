// The disconnect road, the scoped runtime stops, the stop deadline and the clean-up at quit.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/concurrency/AwaitCallback.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SerialExecutor.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>
#include <exception>

namespace tavrin {

namespace {

// Limits only how long stopProxy waits. When it runs out the caller gets stopDeadlineError, while
// the stop itself is not cancelled and goes on in the background.
constexpr double kStopDeadlineSeconds = 20;
constexpr std::chrono::milliseconds kShutdownVerification{3000};

// Returned when beginScopedStop refuses. Nothing has been stopped by then and the gate is not
// held, so this path must not call finishScopedStop.
Error gateBusyError(std::string_view language) {
    return Error("RuntimeGate", 3, localizedText(language, UserText::connectionGateBusy));
}

// A stop that no longer belongs to the current connection or session changes nothing.
Error overtakenStopError() {
    return Error("Connection", 2, "The stop was overtaken by a newer connection or session.");
}

// What the first of the two racing tasks of a deadline hands to the waiting caller.
struct DeadlineOutcome {
    // Meaningful only while thrown is null; withStopDeadline looks at thrown first and rethrows
    // it.
    Status status;
    std::exception_ptr thrown;
};
using DeadlineDone = std::function<void(DeadlineOutcome)>;

// Runs detached, so it takes everything by value: the frame has to keep the work callable and its
// captures alive even after the waiting caller has gone on with a timeout.
Task runDeadlineWork(ConnectionArea::StopWork work, DeadlineDone done, CancellationHandle timer) {
    DeadlineOutcome outcome;
    try {
        outcome.status = co_await work();
    } catch (...) {
        // An exception that left this detached coroutine would not reach the waiting caller, who
        // would then hear only from the timer. It is carried over as a value and rethrown in
        // withStopDeadline.
        outcome.thrown = std::current_exception();
    }
    timer.cancel();
    done(std::move(outcome));
}

Task runDeadlineTimer(std::shared_ptr<Clock> clock, Clock::Duration limit, DeadlineDone done,
                      CancellationHandle timer) {
    try {
        co_await clock->sleep(limit, timer);
    } catch (const CancellationError&) {
        // The work ended first; the caller has its answer already.
    }
    // Reached after a full sleep and after a cancelled one alike. In the second case the timeout
    // error goes to a callback that has already been answered, so it has no effect.
    done(DeadlineOutcome{ConnectionArea::stopDeadlineError(), nullptr});
}

}  // namespace

// stopProxy recognises a timeout by this domain and code, so the pair here and the check there
// must change together.
Error ConnectionArea::stopDeadlineError() {
    return Error("Runtime", 42, "Proxy shutdown timed out");
}

// Gives a scope only for a signed-in user: a userID of 0 or an empty access token yields nullopt,
// even if the other fields are filled.
std::optional<UsageReportSessionScope> ConnectionArea::usageReportScope() const {
    auto scope = runtimeSessionScope();
    if (scope.userID <= 0 || scope.accessToken.empty()) return std::nullopt;
    return scope;
}

// Without a runtime manager there is nothing to stop, and the default Status counts as success, so
// callers go on to their clean-up as after a real stop.
boost::asio::awaitable<Status> ConnectionArea::runtimeStop(bool allowAdministratorPrompt) {
    if (!runtimeManager_) co_return Status{};
    co_return co_await runtimeManager_->stopAsync(allowAdministratorPrompt);
}

boost::asio::awaitable<bool> ConnectionArea::hasTrackedPrivilegedRuntime() {
    if (!runtimeManager_) co_return false;
    co_return co_await runtimeManager_->hasTrackedPrivilegedRuntimeAsync();
}

boost::asio::awaitable<Status> ConnectionArea::verifyCompleteShutdown(
    std::int64_t port, std::chrono::milliseconds timeout) {
    if (!runtimeManager_) co_return Status{};
    co_return co_await runtimeManager_->verifyCompleteShutdownAsync(port, timeout);
}

// Reports on the last shutdown check, so it has to be read after verifyCompleteShutdown, as
// prepareForTermination does.
bool ConnectionArea::systemProxyUncheckedAtShutdown() const {
    return runtimeManager_ && runtimeManager_->systemProxyUncheckedAtLastShutdownCheck();
}

// Restores the proxy settings on a worker of its own, so the model's executor is not held up
// meanwhile. It does nothing when there is no manager or no system proxy in its options.
boost::asio::awaitable<void> ConnectionArea::cleanupSystemProxy(std::int64_t port) {
    if (!runtimeManager_) co_return;
    auto proxy = runtimeManager_->options().systemProxy;
    if (!proxy) co_return;
    // Created at first use and then shared, so restores requested by different stop roads run one
    // after another.
    if (!systemProxyWorker_)
        systemProxyWorker_ = std::make_shared<SerialExecutor>("com.tavrin.systemproxy.cleanup");
    auto worker = systemProxyWorker_;
    // Captures copies and not the area, because the restore runs on the worker and may still be
    // busy when the area is destroyed.
    auto restore = [proxy, directory = runtimeManager_->supportDirectoryURL(), port] {
        proxy->cleanupTAVRINState(directory, port);
    };
    co_await worker->run(std::move(restore));
}

// Races the work against a timer and returns whichever reports first. Losing the race does not
// stop the work, so whatever it touches must stay valid, or be guarded, after this call returns.
boost::asio::awaitable<Status> ConnectionArea::withStopDeadline(double seconds, StopWork work) {
    // NaN, infinity, zero and negative values all become 0, because converting a non-finite double
    // to the clock's integer ticks is undefined. So 2.5 gives two and a half seconds, while -5
    // gives a timer that is due at once.
    const double bounded = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    const auto limit =
        std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(bounded));
    auto executor = model_.actor().executor();
    auto clock = model_.sharedClock();
    // Both tasks call the same one-shot callback; the later one finds the caller gone.
    auto start = [executor, clock, limit, work = std::move(work)](DeadlineDone done) mutable {
        CancellationHandle timer;
        boost::asio::co_spawn(executor, runDeadlineWork(std::move(work), done, timer),
                              boost::asio::detached);
        boost::asio::co_spawn(executor, runDeadlineTimer(clock, limit, done, timer),
                              boost::asio::detached);
    };
    DeadlineOutcome outcome = co_await awaitCallback<DeadlineOutcome>(std::move(start));
    // Brings a failure of the work back to the caller as if it had awaited the work directly.
    if (outcome.thrown) std::rethrow_exception(outcome.thrown);
    co_return std::move(outcome.status);
}

// Holds the gate from admission to the end of the stop, with the optional steps inside. afterStop
// runs only after a successful stop; beforeStop runs first, and if it throws the runtime is not
// stopped.
boost::asio::awaitable<Status> ConnectionArea::runScopedRuntimeStop(
    const UsageReportSessionScope& scope, bool allowAdministratorPrompt, StopStep beforeStop,
    std::function<void()> afterStop) {
    if (!usageReportRuntimeGate.beginScopedStop(scope, runtimeSessionScope()))
        co_return gateBusyError(model_.state().language);
    // The parameter is a reference that may not last across the awaits, and the gate has to be
    // released with the same scope that was admitted.
    const UsageReportSessionScope admitted = scope;
    // A stop past its deadline runs on alone and may end after this area is gone.
    const auto alive = alive_;
    Status stopped;
    try {
        if (beforeStop) co_await beforeStop();
        // The gate is a member of the area, so once the flag is false the function returns without
        // releasing it.
        if (!*alive) co_return overtakenStopError();
        stopped = co_await runtimeStop(allowAdministratorPrompt);
        if (!*alive) co_return stopped;
        if (stopped && afterStop) afterStop();
    } catch (...) {
        // Without this release an exception from a step or from the stop would leave the gate
        // occupied by a stop that no longer exists.
        if (*alive) usageReportRuntimeGate.finishScopedStop(admitted);
        throw;
    }
    usageReportRuntimeGate.finishScopedStop(admitted);
    co_return stopped;
}

// Asks the runtime which privilege it really has, then stops it, restores the system proxy and
// verifies the result, in that order. A vanished area gives an error value, whereas a replaced
// connection throws CancellationError.
boost::asio::awaitable<Status> ConnectionArea::stopRuntimeUsingActualPrivilege(
    const UsageReportSessionScope& scope, std::optional<std::string> connectionGeneration,
    StopStep beforeStop) {
    const UsageReportSessionScope captured = scope;
    // Also run from detached checks: nothing of the area is touched once it is gone.
    const auto alive = alive_;
    // Without a connection generation the check passes whatever happens, so such a caller is not
    // bound to one connection.
    auto stillCurrent = [&] {
        return !connectionGeneration || isCurrentRuntimeConnection(*connectionGeneration, captured);
    };
    const bool privileged = co_await hasTrackedPrivilegedRuntime();
    if (!*alive) co_return overtakenStopError();
    // The connection may have been replaced during the query; stopping now would take down its
    // successor.
    if (!stillCurrent()) throw CancellationError();
    Status stopped = co_await runScopedRuntimeStop(captured, privileged, std::move(beforeStop));
    if (!stopped) co_return stopped;
    if (!*alive) co_return overtakenStopError();
    if (!stillCurrent()) throw CancellationError();
    const std::int64_t port = model_.state().mixedPort;
    co_await cleanupSystemProxy(port);
    if (!*alive) co_return overtakenStopError();
    co_return co_await verifyCompleteShutdown(port, kShutdownVerification);
}

// The same sequence without the gate and without session checks: it stops whatever runtime is
// there. A failed stop returns early and leaves the system proxy as it is.
boost::asio::awaitable<Status> ConnectionArea::stopRuntimeDirectlyUsingActualPrivilege() {
    const bool privileged = co_await hasTrackedPrivilegedRuntime();
    Status stopped = co_await runtimeStop(privileged);
    if (!stopped) co_return stopped;
    const std::int64_t port = model_.state().mixedPort;
    co_await cleanupSystemProxy(port);
    co_return co_await verifyCompleteShutdown(port, kShutdownVerification);
}

void ConnectionArea::runScopedRuntimeStopInBackground(const UsageReportSessionScope& scope,
                                                      bool allowAdministratorPrompt) {
    // Taken before the coroutine is spawned, so the gate is already occupied when this returns. A
    // refusal ends here without a log entry.
    if (!usageReportRuntimeGate.beginScopedStop(scope, runtimeSessionScope())) return;
    boost::asio::co_spawn(model_.actor().executor(),
                          finishBackgroundStop(alive_, scope, allowAdministratorPrompt),
                          boost::asio::detached);
}

// Inherits the gate taken by runScopedRuntimeStopInBackground and has to release it. The alive
// flag comes as a parameter because the area may be gone before the first line runs; it is checked
// again after each await.
Task ConnectionArea::finishBackgroundStop(std::shared_ptr<bool> alive,
                                          UsageReportSessionScope scope,
                                          bool allowAdministratorPrompt) {
    if (!*alive) co_return;
    Status stopped;
    try {
        stopped = co_await runtimeStop(allowAdministratorPrompt);
    } catch (const std::exception& error) {
        // Turned into an ordinary failure so that the proxy is still restored, the log written and
        // the gate released.
        stopped = Error("Runtime", 0, error.what());
    }
    if (!*alive) co_return;
    // Unlike a silent drop, a failed stop after a forced session end is told, shown as still
    // running when it is, and the system proxy is restored either way.
    if (!stopped) {
        const bool running = co_await isRuntimeRunning();
        if (!*alive) co_return;
        model_.set(&AppState::connected, running);
        if (!running) model_.set(&AppState::connectionStartedAt, std::nullopt);
    }
    co_await cleanupSystemProxy(model_.state().mixedPort);
    if (!*alive) co_return;
    if (!stopped) {
        model_.addLog("err", localizedText(model_.state().language,
                                           UserText::connectionSignOutStopFailedPrefix) +
                                 stopped.error().localizedDescription);
    }
    // Released last, after the proxy restore, so the gate stays occupied until the clean-up is
    // done.
    usageReportRuntimeGate.finishScopedStop(scope);
}

// Serves a session that is already invalid, so the gate gets the old scope alone and no comparison
// with the current one. Verification counts here: a runtime that stopped but fails the shutdown
// check takes the failure road below.
boost::asio::awaitable<void> ConnectionArea::runInvalidatedSessionRuntimeStop(
    UsageReportSessionScope scope) {
    if (!usageReportRuntimeGate.beginInvalidatedSessionStop(scope)) co_return;
    const auto alive = alive_;
    const bool privileged = co_await hasTrackedPrivilegedRuntime();
    Status stopped = co_await runtimeStop(privileged);
    if (stopped) {
        co_await cleanupSystemProxy(model_.state().mixedPort);
        stopped = co_await verifyCompleteShutdown(model_.state().mixedPort, kShutdownVerification);
    }
    if (!*alive) co_return;
    if (stopped) {
        usageReportRuntimeGate.finishScopedStop(scope);
        co_return;
    }
    const bool running = co_await isRuntimeRunning();
    model_.set(&AppState::connected, running);
    co_await cleanupSystemProxy(model_.state().mixedPort);
    model_.addLog(
        "err", localizedText(model_.state().language, UserText::connectionSignOutStopFailedPrefix) +
                   stopped.error().localizedDescription);
    usageReportRuntimeGate.finishScopedStop(scope);
}

// Stops the proxy for the user or, with an expected scope, only for that session. Every await can
// let a newer connection in, so isCurrentStop is asked again before state is written for this
// stop.
boost::asio::awaitable<Status> ConnectionArea::stopProxy(
    std::optional<bool> allowAdministratorPrompt,
    std::optional<UsageReportSessionScope> expectedUsageScope) {
    if (expectedUsageScope && !expectedUsageScope->matches(usageReportScope()))
        co_return overtakenStopError();
    // An ordinary stop also drops the stored wish to reconnect after an update. While an update
    // restart is pending that wish is kept, since this stop is then part of the restart.
    if (!model_.state().updateRestartPending) {
        updateConnectionResume.reset();
        model_.settings().remove(UpdateConnectionResume::preferenceKey);
    }
    const UsageReportSessionScope stopScope =
        expectedUsageScope ? *expectedUsageScope : runtimeSessionScope();
    const std::string generation = invalidateRuntimeHealthCheck();
    // A runtime that survives a failed stop is shown live again with its own start time.
    const auto startedAt = model_.state().connectionStartedAt;
    LatestOperationGate& loadingGate = model_.accountRunner().loadingGate();
    // Loading is shared with other operations. Each takes a ticket, and finishLoading clears the
    // flag only if the gate accepts this one, so an overtaken stop does not hide a newer
    // operation's progress.
    const std::uint64_t ticket = loadingGate.begin();
    model_.set(&AppState::loading, true);
    auto finishLoading = [this, &loadingGate, ticket] {
        if (loadingGate.finish(ticket)) model_.set(&AppState::loading, false);
    };
    auto isCurrentStop = [this, &generation, &stopScope, &expectedUsageScope] {
        if (!runtimeConnectionGeneration_.permits(generation, stopScope, runtimeSessionScope(),
                                                  false))
            return false;
        return !expectedUsageScope || expectedUsageScope->matches(usageReportScope());
    };
    auto showEnded = [this] {
        model_.set(&AppState::errorMessage, std::string());
        markStopped();
    };
    // Without an expected scope the connection is shown as ended at once, before the runtime has
    // stopped; a failure below corrects this. With a scope the display waits for success or the
    // deadline.
    if (!expectedUsageScope) showEnded();

    const bool privileged = co_await hasTrackedPrivilegedRuntime();
    if (!isCurrentStop()) {
        finishLoading();
        co_return overtakenStopError();
    }
    // An explicit choice by the caller wins, even false. Otherwise a prompt is allowed if the
    // tracked runtime is privileged or TUN mode is selected.
    const bool permission = allowAdministratorPrompt.value_or(
        privileged || model_.state().selectedMode == ProxyMode::tun);
    // The lambda owns its copy of the scope, because runScopedRuntimeStop takes a reference and
    // may run on after stopProxy has returned at the deadline.
    auto work = [this, stopScope, permission]() -> boost::asio::awaitable<Status> {
        return runScopedRuntimeStop(stopScope, permission);
    };
    Status stopped = co_await withStopDeadline(kStopDeadlineSeconds, std::move(work));
    const auto& language = model_.state().language;

    if (stopped) {
        if (!isCurrentStop()) {
            finishLoading();
            co_return overtakenStopError();
        }
        showEnded();
        co_await cleanupSystemProxy(model_.state().mixedPort);
        model_.addLog("info", localizedText(language, UserText::connectionProxyStopped));
        finishLoading();
        co_return Status{};
    }
    // The runtime may still be stopping, so the connection is shown as ended and the proxy
    // restored without waiting. The gate stays held until the late stop finishes by itself.
    if (stopped.error().is("Runtime", 42)) {
        if (isCurrentStop()) {
            showEnded();
            // Captures nothing and takes parameters, since a coroutine's captures live in the
            // lambda object, which is gone when this block ends, while its parameters are kept in
            // the frame.
            auto cleanup = [](ConnectionArea* area, std::shared_ptr<bool> alive,
                              std::int64_t port) -> Task {
                if (*alive) co_await area->cleanupSystemProxy(port);
            };
            boost::asio::co_spawn(model_.actor().executor(),
                                  cleanup(this, alive_, model_.state().mixedPort),
                                  boost::asio::detached);
            model_.addLog("warn", localizedText(language, UserText::connectionStopTimedOut));
        }
        finishLoading();
        co_return stopped;
    }
    if (!isCurrentStop()) {
        finishLoading();
        co_return stopped;
    }
    // The stop failed, so the display follows the runtime itself: still running brings back
    // connected and the old start time, otherwise both are cleared.
    const bool running = co_await isRuntimeRunning();
    if (!isCurrentStop()) {
        finishLoading();
        co_return stopped;
    }
    model_.set(&AppState::errorMessage, std::string());
    model_.set(&AppState::connected, running);
    model_.set(&AppState::connectionStartedAt,
               running ? startedAt : std::optional<std::chrono::system_clock::time_point>());
    co_await cleanupSystemProxy(model_.state().mixedPort);
    model_.addLog("warn",
                  localizedText(model_.state().language, UserText::connectionStopFailedPrefix) +
                      stopped.error().localizedDescription);
    finishLoading();
    co_return stopped;
}

// Returns true only when the runtime has stopped and the shutdown is verified. There is no
// deadline here, unlike in stopProxy, and a false leaves the app open with the reason shown as
// error and toast.
boost::asio::awaitable<bool> ConnectionArea::prepareForTermination(bool allowAdministratorPrompt) {
    cancelRuntimeConnectionIntent();
    model_.set(&AppState::loading, true);
    const UsageReportSessionScope scope = runtimeSessionScope();
    Status stopped = co_await runScopedRuntimeStop(scope, allowAdministratorPrompt);
    if (stopped) {
        const std::int64_t port = model_.state().mixedPort;
        co_await cleanupSystemProxy(port);
        stopped = co_await verifyCompleteShutdown(port, kShutdownVerification);
    }
    if (stopped) {
        markStopped();
        // Settings this run never set may be unreadable (a desktop without GNOME's proxy
        // schema): the quit goes ahead and says what it could not look at.
        systemProxyUncheckedAtQuit = systemProxyUncheckedAtShutdown();
        if (systemProxyUncheckedAtQuit)
            model_.addLog("warn", localizedText(model_.state().language,
                                                UserText::systemProxyNotCheckedAtQuit));
        co_return true;
    }
    const std::string message =
        localizedText(model_.state().language, UserText::connectionQuitStopFailedPrefix) +
        stopped.error().localizedDescription;
    model_.set(&AppState::errorMessage, message);
    model_.showToast("err", message);
    model_.set(&AppState::loading, false);
    co_return false;
}

}  // namespace tavrin
