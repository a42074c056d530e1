// The mode switch of a running connection: plan, hot reload or restart, proof, and the failure
// road with its rollback and safe disconnect.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tavrin {

namespace {

constexpr std::string_view kSelectedModeKey = "selected_mode";
// Milliseconds given to whichever traffic proof the mode needs, TUN or mixed port. The questions
// to the core and about the system proxy that follow the proof are not counted in these five
// seconds.
constexpr int kVerificationBudgetMs = 5000;
constexpr std::chrono::seconds kShutdownCheck{3};

using SystemProxyState = runtime::RuntimeSystemProxy::State;

// Lowers the restart's flag on every way out, unless its area has gone meanwhile.
struct TransitionInFlight {
    // Keeps a reference to the area's flag and a share of its life marker. The former value is not
    // remembered: the destructor writes false whatever stood there, so two guards on one flag must
    // not overlap.
    TransitionInFlight(bool& flag, std::shared_ptr<bool> alive)
        : flag_(flag), alive_(std::move(alive)) {
        flag_ = true;
    }
    ~TransitionInFlight() {
        // The flag is a member of the area, so the reference dangles once the area is destroyed,
        // and a suspended restart can be unwound after that. The marker is shared and can still be
        // read then.
        if (*alive_) flag_ = false;
    }
    // A copy would lower the flag when it is destroyed, while the restart it came from is still
    // running.
    TransitionInFlight(const TransitionInFlight&) = delete;
    TransitionInFlight& operator=(const TransitionInFlight&) = delete;

private:
    bool& flag_;
    std::shared_ptr<bool> alive_;
};

// A switch whose area has gone (the model is being taken down) touches nothing more.
Error areaGoneError() {
    // Ends a nested step whose caller awaits a Status. The callers test their own copy of the
    // marker before they look at the result, so this error is dropped and not shown as a failed
    // switch.
    return Error("Connection", 3, "The connection area has gone.");
}

}  // namespace

// Everything one connected switch captured, handed from its main road to its failure road.
struct ConnectionArea::ModeSwitchWork {
    ProxyMode target = ProxyMode::rule;
    ProxyMode previous = ProxyMode::rule;
    // The start time from before the switch. It is put back when the previous mode is kept or
    // restored, while a successful switch replaces it with the current time.
    std::optional<std::chrono::system_clock::time_point> startedAt;
    UsageReportSessionScope scope;
    // Issued for this switch by invalidateRuntimeHealthCheck. Together with the scope it tells,
    // after a suspension, whether the switch still owns the connection.
    std::string generation;
    RuntimeModeTransitionPlan plan;
    // Empty when the plan asked for none; the failure road then reads the state itself, after the
    // attempt.
    std::optional<ProxyModeRuntimeSnapshot> snapshot;
    std::shared_ptr<ProxyModeSwitchOperationLog> record;
    // Filled only after a hot reload succeeded. Whether it holds a value helps to decide how a
    // failed switch is undone.
    std::optional<runtime::RuntimeConfigRollback> rollback;
    // The phase before the switch began applying; a stale end puts it back.
    ProxyModeSwitchPhase phaseBefore = ProxyModeSwitchPhase::idle;
};

// A pending resume is withdrawn as a whole connection intent. The start-up task is tested
// separately afterwards, so it is cancelled also when no resume was pending.
void ConnectionArea::dropPendingConnectionIntents() {
    if (updateConnectionResume) cancelRuntimeConnectionIntent();
    if (startupAutoConnectTask) {
        startupAutoConnectTask->cancel();
        startupAutoConnectTask.reset();
    }
}

// Within a switch this runs only for a disconnected choice or after the new mode has been proved.
// A failed switch therefore never reaches the store and needs to put back the in-memory mode
// alone.
void ConnectionArea::persistSelectedMode(ProxyMode mode) {
    model_.set(&AppState::selectedMode, mode);
    model_.settings().set(kSelectedModeKey, boost::json::value(std::string(rawValue(mode))));
    // The diagnostics' HTTP item names the way its request took.
    model_.messages().refreshNetworkDiagnosticHTTPLabel();
}

// The domain matters as well as the text, because the failure road hands it to the policy that
// picks the outcome and the way to restore. Codes used here: 1 system proxy not proved off, 2
// system proxy not verified, 3 system proxy not restored, 4 full traffic not restored, 5 core in
// another mode.
Error ConnectionArea::modeSwitchError(std::int64_t code, std::string description) const {
    return Error("ModeSwitch", code, std::move(description));
}

namespace {

// Only a model without a runtime manager (a test's) gets here.
Error runtimeNotAvailable(std::string_view language) {
    return Error("Runtime", 0, localizedText(language, UserText::featureNotAvailableYet));
}

}  // namespace

// A switch cancels the running verification at its start, so the roads that leave the current
// connection up call this before they end. The node name is taken now; without a display node the
// verification runs without a name.
void ConnectionArea::restartBackgroundVerification(ProxyMode mode,
                                                   const UsageReportSessionScope& scope) {
    const auto node = model_.connectionDisplayNode();
    verifyStartedProxyInBackground(
        mode, node ? std::optional<std::string>(node->name) : std::nullopt, scope);
}

// Checks that the switch may run, captures the connection, applies the mode and hands over to the
// success or the failure road. Until the phase becomes applying, an early exit has only the
// loading flag and the cancelled verification to put right.
Task ConnectionArea::switchMode(ProxyMode mode) {
    const AppState& state = model_.state();
    const std::string& language = state.language;
    // Tested before the comparison with the current mode, so choosing even the current mode during
    // a switch logs the warning. Nothing suspends between here and raising the loading flag, so a
    // second call on the main actor cannot slip in between.
    if (ProxyModeSwitchPolicy::refusesEntry(state.loading, state.modeSwitchPhase)) {
        model_.addLog("warn", localizedText(language, UserText::modeSwitchStillRunning));
        co_return;
    }
    if (mode == state.selectedMode) co_return;

    // Owned by this coroutine's frame. The helpers take it by reference, which holds because each
    // of them is awaited here before the frame ends.
    auto work = std::make_shared<ModeSwitchWork>();
    work->target = mode;
    work->previous = state.selectedMode;
    work->startedAt = state.connectionStartedAt;
    work->scope = runtimeSessionScope();

    // No runtime is touched: the choice is stored and the next connection uses it. The loading
    // flag has not been raised yet, so this road has nothing to lower.
    if (!state.connected) {
        dropPendingConnectionIntents();
        persistSelectedMode(mode);
        model_.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::active);
        model_.addLog("info",
                      localizedText(language, UserText::modeSwitchSelectedPrefix) +
                          localizedModeLabel(mode) +
                          localizedText(language, UserText::modeSwitchNextConnectionSuffix));
        co_return;
    }
    // Tested before the generation changes, so that this exit leaves the running verification
    // alone.
    if (!runtimeManager_) {
        notAvailable();
        co_return;
    }

    // A local copy outlives the area. After every suspension it must be tested before any member
    // or the model is touched, because the area may have been destroyed in the meantime.
    const auto alive = alive_;
    // Done before the first suspension: steps that hold the older generation become stale from
    // here on, and a later invalidation makes this switch stale in the same way.
    work->generation = invalidateRuntimeHealthCheck();
    model_.set(&AppState::loading, true);
    work->plan = co_await runtimeManager_->connectedModeTransitionPlanAsync(work->previous, mode);
    if (!*alive) co_return;
    // Another operation owns the connection now, so the verification is not restarted. The phase
    // has not been changed yet and needs no reset.
    if (!isCurrentRuntimeConnection(work->generation, work->scope)) {
        model_.set(&AppState::loading, false);
        co_return;
    }
    // Asked while nothing has been applied. A refusal then needs no rollback, only the loading
    // flag lowered and the verification taken up again in the previous mode.
    const auto warning = co_await externalTunConflictWarning(mode);
    if (!*alive) co_return;
    if (warning) {
        model_.showToast("err", *warning, true);
        model_.set(&AppState::loading, false);
        if (model_.state().connected && isCurrentRuntimeConnection(work->generation, work->scope))
            restartBackgroundVerification(work->previous, work->scope);
        co_return;
    }
    // Must be read before anything changes, since the rollback compares against it. Only the field
    // that belongs to the previous mode is filled: from rule to TUN it notes whether the system
    // proxy was on, from TUN to rule whether TUN was running.
    if (ProxyModeSwitchPolicy::takesSnapshot(work->plan)) {
        ProxyModeRuntimeSnapshot snapshot;
        if (work->previous == ProxyMode::tun) {
            snapshot.tunRunning = co_await runtimeManager_->isTunRunningAsync();
            if (!*alive) co_return;
        }
        snapshot.wasConnected = model_.state().connected;
        if (work->previous != ProxyMode::tun) {
            snapshot.systemProxyEnabled =
                co_await runtimeManager_->hasTAVRINSystemProxyAsync(model_.state().mixedPort);
            if (!*alive) co_return;
        }
        work->snapshot = snapshot;
    }

    work->record = std::make_shared<ProxyModeSwitchOperationLog>(work->previous, mode);
    work->phaseBefore = model_.state().modeSwitchPhase;
    model_.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::applying);
    // Also read by rollbackModeSwitch, which takes it as the mode its own record starts from, so
    // it has to stay set until endModeSwitch.
    model_.set(&AppState::modeSwitchTarget, std::optional<ProxyMode>(mode));
    model_.set(&AppState::errorMessage, std::string());
    model_.set(&AppState::modeSwitchFailureReason, std::string());
    model_.addLog("info", localizedText(model_.state().language, UserText::modeSwitchSwitchingTo) +
                              localizedModeLabel(mode));

    Status applied = co_await applyModeSwitch(*work);
    if (!*alive) co_return;
    if (!applied) {
        co_await finishFailedModeSwitch(*work, applied.takeError());
        co_return;
    }
    co_await finishModeSwitch(*work);
}

// The restart road returns from inside the switch with its own check of the core. The two reload
// roads continue below it and share the hot reload, the system proxy step and the full proof.
boost::asio::awaitable<Status> ConnectionArea::applyModeSwitch(ModeSwitchWork& work) {
    const auto alive = alive_;
    const ProxyMode mode = work.target;
    switch (ProxyModeSwitchPolicy::road(work.plan)) {
        case ProxyModeSwitchRoad::restart: {
            // Every plan but a pure reload took a snapshot.
            const bool systemProxyWasOn = work.snapshot && work.snapshot->systemProxyEnabled;
            // A false here only skips the clean-up inside applyConnectedMode; that method still
            // demands proof that the system proxy is off.
            Status restarted =
                co_await applyConnectedMode(mode, work.record, work.scope, systemProxyWasOn);
            if (!*alive) co_return areaGoneError();
            if (!restarted) co_return restarted;
            // No traffic proof follows a restart; the core must still run the mode asked for.
            co_return co_await verifyCoreMode(mode);
        }
        case ProxyModeSwitchRoad::disableThenReload: {
            // The system proxy goes off before the core is reloaded. Any state other than a
            // confirmed off, an undetermined one included, ends the switch while the core still
            // runs the previous mode and no rollback is held.
            co_await runtimeManager_->cleanupTAVRINStateAsync(model_.state().mixedPort);
            if (!*alive) co_return areaGoneError();
            const auto proxyState = co_await runtimeManager_->verifiedTAVRINSystemProxyStateAsync(
                model_.state().mixedPort);
            if (!*alive) co_return areaGoneError();
            if (proxyState != SystemProxyState::confirmedDisabled) {
                work.record->systemProxyResult = "disable_failed";
                co_return modeSwitchError(
                    1, localizedText(model_.state().language,
                                     UserText::modeSwitchPreviousSystemProxyNotDisabled));
            }
            work.record->systemProxyResult = "disabled";
            break;
        }
        case ProxyModeSwitchRoad::reload:
            break;
    }

    const AppState& state = model_.state();
    auto reloaded = co_await runtimeManager_->hotSwitchConnectedModeAsync(
        mode, work.previous, model_.manifestSnapshot(), model_.nodes().selectedRuntimeNode(),
        state.mixedPort, state.lanSharing, model_.routing().routingForRuntime());
    if (!*alive) co_return areaGoneError();
    if (!reloaded) co_return reloaded.takeError();
    // Kept before the system proxy step and the proof, so that a failure in either can still undo
    // the reload.
    work.rollback = std::move(*reloaded);
    work.record->mihomoResult = "hot_reloaded";
    switch (work.plan.systemProxyAction) {
        case RuntimeSystemProxyTransitionAction::unchanged:
            work.record->tunResult = "disabled";
            work.record->systemProxyResult = "unchanged";
            break;
        case RuntimeSystemProxyTransitionAction::disableBeforeTransition:
            work.record->tunResult = work.plan.targetTunEnabled ? "enabled" : "disabled";
            break;
        // The system proxy is switched on only after the reload, so programs are not sent to the
        // mixed port before the core has taken the new mode.
        case RuntimeSystemProxyTransitionAction::enableAfterTransition: {
            work.record->tunResult = work.plan.targetTunEnabled ? "enabled" : "disabled";
            Status enabled = co_await runtimeManager_->enableSystemProxyAsync(
                model_.state().mixedPort, runtimeLogForwarder());
            if (!*alive) co_return areaGoneError();
            if (!enabled) co_return enabled;
            work.record->systemProxyResult = "enabled";
            break;
        }
    }
    co_return co_await verifyAppliedMode(mode);
}

// The reason goes to the page and the message to the toast; without a reason the page shows the
// message. The state is written first because the message is moved away on the next line.
void ConnectionArea::showModeSwitchFailure(std::string level, std::string message,
                                           std::string reason) {
    model_.set(&AppState::modeSwitchFailureReason, reason.empty() ? message : reason);
    model_.showToast(std::move(level), std::move(message), false);
}

// Leaves the phase to the caller, which must set it first. While the loading flag stays up
// switchMode admits no further switch, so every road that ends with the area alive has to pass
// here.
void ConnectionArea::endModeSwitch(const ModeSwitchWork&) {
    model_.set(&AppState::modeSwitchTarget, std::optional<ProxyMode>());
    model_.set(&AppState::loading, false);
}

// Nothing in this method suspends, so the single check at its top holds to the end and no life
// test is needed.
Task ConnectionArea::finishModeSwitch(ModeSwitchWork& work) {
    if (!isCurrentRuntimeConnection(work.generation, work.scope)) {
        // Overtaken: the phase goes back to what it was, so that the next switch is admitted.
        model_.set(&AppState::modeSwitchPhase,
                   ProxyModeSwitchPolicy::staleEndPhase(work.phaseBefore));
        endModeSwitch(work);
        co_return;
    }
    const std::string language = model_.state().language;
    persistSelectedMode(work.target);
    model_.set(&AppState::connected, true);
    // The connection time starts again with the new mode, even after a hot reload that kept the
    // core running.
    model_.set(&AppState::connectionStartedAt,
               std::optional<std::chrono::system_clock::time_point>(model_.clock().now()));
    work.record->finalMode = work.target;
    model_.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::active);
    model_.showToast(
        "ok",
        localizedText(language, UserText::modeSwitchSwitchedTo) + localizedModeLabel(work.target),
        false);
    model_.addLog("ok", localizedText(language, UserText::modeSwitchProxyModePrefix) +
                            localizedModeLabel(work.previous) + " \u2192 " +
                            localizedModeLabel(work.target) +
                            localizedText(language, UserText::modeSwitchSucceededSuffix));
    recordModeSwitch(*work.record);
    restartBackgroundVerification(work.target, work.scope);
    if (work.target == ProxyMode::rule && model_.signedIn()) {
        // Not awaited: the switch has ended; the refresh re-applies what changed itself.
        auto refresh = [](AppModel& model, std::weak_ptr<bool> alive) -> Task {
            // The lambda captures nothing and takes what it needs as parameters, because those are
            // kept in the coroutine's frame, while the lambda object itself is gone when the
            // enclosing block ends.
            if (alive.lock()) co_await model.routing().refreshRoutingBeforeRuleMode();
        };
        boost::asio::co_spawn(model_.actor().executor(), refresh(model_, alive_),
                              boost::asio::detached);
    }
    endModeSwitch(work);
}

// Notes the error, gathers what ran before, lets the policy choose an outcome and carries it out.
// Each outcome that changes something also sets the failed phase and writes the record; at the end
// whatever connection is left is verified again.
Task ConnectionArea::finishFailedModeSwitch(ModeSwitchWork& work, Error error) {
    // An overtaken switch shows no toast and writes no record, since its failure no longer
    // concerns the current connection.
    if (!isCurrentRuntimeConnection(work.generation, work.scope)) {
        model_.set(&AppState::modeSwitchPhase,
                   ProxyModeSwitchPolicy::staleEndPhase(work.phaseBefore));
        endModeSwitch(work);
        co_return;
    }
    const auto alive = alive_;
    auto& record = *work.record;
    record.failureReason = error.localizedDescription;
    ProxyModeRuntimeSnapshot snapshot;
    if (work.snapshot) {
        snapshot = *work.snapshot;
    } else {
        snapshot.wasConnected = model_.state().connected;
        snapshot.systemProxyEnabled =
            co_await runtimeManager_->hasTAVRINSystemProxyAsync(model_.state().mixedPort);
        if (!*alive) co_return;
    }
    // Asked afresh instead of taken from the snapshot, because the attempt may have taken TUN down
    // since.
    bool tunStillRunning = false;
    if (work.previous == ProxyMode::tun) {
        tunStillRunning = co_await runtimeManager_->isTunRunningAsync();
        if (!*alive) co_return;
    }

    const auto outcome = ProxyModeSwitchPolicy::failureOutcome(
        true, error.domain, work.previous,
        runtime::RuntimeManager::isAdministratorAuthorizationCancellation(error), tunStillRunning);
    switch (outcome) {
        case ProxyModeSwitchFailureOutcome::abandon:
            break;
        case ProxyModeSwitchFailureOutcome::safeDisconnect: {
            record.finalMode = work.previous;
            co_await disconnectAfterFailedSwitch(
                work, UserText::modeSwitchConfigNotRestoredDisconnected,
                UserText::modeSwitchConfigNotRestoredStopFailedPrefix);
            if (!*alive) co_return;
            model_.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::failed);
            recordModeSwitch(record);
            break;
        }
        // No runtime call is made on this road: the state is set back to its values from before
        // the switch, and the record counts that as rolled back.
        case ProxyModeSwitchFailureOutcome::keepFullTraffic: {
            model_.set(&AppState::selectedMode, work.previous);
            model_.set(&AppState::connected, snapshot.wasConnected);
            model_.set(&AppState::connectionStartedAt, work.startedAt);
            record.finalMode = work.previous;
            record.rolledBack = true;
            const std::string& language = model_.state().language;
            showModeSwitchFailure(
                "warn", localizedText(language, UserText::modeSwitchAdministratorCancelled));
            model_.addLog("warn", localizedText(language, UserText::modeSwitchCancelledKeeping) +
                                      localizedModeLabel(work.previous));
            model_.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::failed);
            recordModeSwitch(record);
            break;
        }
        case ProxyModeSwitchFailureOutcome::restore: {
            // Set before the restore suspends, so the page can show the rollback while it runs.
            // The loading flag is still up and keeps other switches out.
            model_.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::rollback);
            Status restored = co_await restorePreviousMode(work, snapshot, error);
            if (!*alive) co_return;
            const std::string& language = model_.state().language;
            if (restored) {
                model_.set(&AppState::selectedMode, work.previous);
                model_.set(&AppState::connected, snapshot.wasConnected);
                // A restored connection keeps its old start time even if the runtime was
                // restarted: connected at 10:00 and restored at 10:30, it shows 10:00 again.
                model_.set(&AppState::connectionStartedAt, work.startedAt);
                record.finalMode = work.previous;
                record.rolledBack = true;
                const auto toast = work.target == ProxyMode::tun
                                       ? UserText::modeSwitchFullTrafficNotEnabledRestored
                                       : UserText::modeSwitchFailedRestored;
                showModeSwitchFailure(
                    "err", localizedText(language, toast),
                    localizedText(language, toast) + ": " + error.localizedDescription);
                model_.addLog(
                    "err", localizedText(language, UserText::modeSwitchFailedToEnable) +
                               localizedModeLabel(work.target) + ": " + error.localizedDescription +
                               localizedText(language, UserText::modeSwitchRestoredInfix) +
                               localizedModeLabel(work.previous));
            } else {
                // Later failures are appended to the first. With switch error A, rollback error B
                // and stop error C the record reads "A; rollback: B; shutdown: C", the last part
                // coming from disconnectAfterFailedSwitch.
                record.failureReason += "; rollback: " + restored.error().localizedDescription;
                co_await disconnectAfterFailedSwitch(
                    work, UserText::modeSwitchAndRollbackFailedDisconnected,
                    UserText::modeSwitchAndRollbackFailedStopFailedPrefix);
                if (!*alive) co_return;
            }
            model_.set(&AppState::modeSwitchPhase, ProxyModeSwitchPhase::failed);
            recordModeSwitch(record);
            break;
        }
    }
    // Also covers a disconnect whose stop failed, where the connection is marked up again because
    // the runtime still runs. The mode is read from the state, which still names the previous one.
    if (model_.state().connected && isCurrentRuntimeConnection(work.generation, work.scope))
        restartBackgroundVerification(model_.state().selectedMode, work.scope);
    endModeSwitch(work);
}

// Shows the connection as ended before the stop begins; safeRuntimeStop corrects that when a
// runtime is left running. The caller still has to test the life marker, set the phase and write
// the record.
Task ConnectionArea::disconnectAfterFailedSwitch(ModeSwitchWork& work, UserText stoppedText,
                                                 UserText stopFailedPrefix) {
    markStopped();
    const auto alive = alive_;
    Status stopped = co_await safeRuntimeStop(work.scope);
    if (!*alive) co_return;
    const std::string& language = model_.state().language;
    if (stopped) {
        showModeSwitchFailure("err", localizedText(language, stoppedText));
        co_return;
    }
    work.record->failureReason += "; shutdown: " + stopped.error().localizedDescription;
    showModeSwitchFailure(
        "err", localizedText(language, stopFailedPrefix) + stopped.error().localizedDescription);
}

// Undoes only as much as was done. The system proxy and hot reload ways share the steps after the
// switch, while the restart way leaves early because rollbackModeSwitch brings its own proof.
// Success means the previous mode was proved again, or stopped if it had not been up.
boost::asio::awaitable<Status> ConnectionArea::restorePreviousMode(
    ModeSwitchWork& work, const ProxyModeRuntimeSnapshot& snapshot, const Error& error) {
    const auto alive = alive_;
    switch (ProxyModeSwitchPolicy::restoreWay(error.domain, work.rollback.has_value())) {
        case ProxyModeSwitchRestoreWay::systemProxyOnly:
            break;
        case ProxyModeSwitchRestoreWay::undoHotReload: {
            // The rollback is dereferenced without a test here, so the policy may choose this way
            // only when told that one exists.
            Status undone = co_await runtimeManager_->rollbackHotReloadAsync(*work.rollback);
            if (!*alive) co_return areaGoneError();
            if (!undone) co_return undone;
            break;
        }
        case ProxyModeSwitchRestoreWay::restart:
            co_return co_await rollbackModeSwitch(work.previous, snapshot, work.scope);
    }
    Status proxyBack = co_await restoreSystemProxy(work.previous, snapshot);
    if (!*alive) co_return areaGoneError();
    if (!proxyBack) co_return proxyBack;
    co_return co_await verifyAppliedMode(work.previous);
}

boost::asio::awaitable<Status> ConnectionArea::restoreSystemProxy(
    ProxyMode previous, const ProxyModeRuntimeSnapshot& snapshot) {
    const std::int64_t port = model_.state().mixedPort;
    // TUN works without the system proxy, so it is taken off whatever the snapshot says. In the
    // other modes it is put back only if it was on before.
    if (previous == ProxyMode::tun) {
        co_await runtimeManager_->cleanupTAVRINStateAsync(port);
        co_return Status{};
    }
    if (snapshot.systemProxyEnabled)
        co_return co_await runtimeManager_->enableSystemProxyAsync(port, {});
    co_return Status{};
}

boost::asio::awaitable<Status> ConnectionArea::safeRuntimeStop(
    const UsageReportSessionScope& scope) {
    const auto alive = alive_;
    // An administrator prompt is allowed only if a privileged runtime is tracked; otherwise the
    // stop has to manage without one.
    const bool allowPrompt = co_await hasTrackedPrivilegedRuntime();
    if (!*alive) co_return areaGoneError();
    Status stopped = co_await runScopedRuntimeStop(scope, allowPrompt);
    if (!*alive) co_return areaGoneError();
    if (stopped) {
        // A stop that reports success counts only once the shutdown is proved as well, so the
        // result of this check replaces it.
        stopped = co_await verifyCompleteShutdown(model_.state().mixedPort, kShutdownCheck);
        if (!*alive) co_return areaGoneError();
    }
    if (!stopped) {
        const bool running = co_await isRuntimeRunning();
        if (!*alive) co_return areaGoneError();
        model_.set(&AppState::connected, running);
    }
    // Whether or not the stop worked, the user's proxy settings are put back.
    co_await cleanupSystemProxy(model_.state().mixedPort);
    co_return stopped;
}

// Brings the previous mode back by a full restart and measures the result against the snapshot. It
// works for the captured scope, so the scoped start or stop is admitted for the same session as
// the failed switch.
boost::asio::awaitable<Status> ConnectionArea::rollbackModeSwitch(ProxyMode mode,
                                                                  ProxyModeRuntimeSnapshot snapshot,
                                                                  UsageReportSessionScope scope) {
    if (!runtimeManager_) co_return runtimeNotAvailable(model_.state().language);
    const auto alive = alive_;
    // The restart's own record: the written line keeps the results of the failed switch.
    const ProxyMode from = model_.state().modeSwitchTarget.value_or(mode);
    auto local = std::make_shared<ProxyModeSwitchOperationLog>(from, mode);
    // There was no connection to bring back, so the runtime is stopped without a prompt and the
    // system proxy cleaned up; no proof of traffic is made.
    if (!snapshot.wasConnected) {
        Status stopped = co_await runScopedRuntimeStop(scope, false);
        if (!*alive) co_return areaGoneError();
        if (!stopped) co_return stopped;
        co_await runtimeManager_->cleanupTAVRINStateAsync(model_.state().mixedPort);
        co_return Status{};
    }
    // The failed switch may have left the system proxy on or off. Passing no value makes
    // applyConnectedMode treat it as on and clean it up.
    Status applied = co_await applyConnectedMode(mode, local, scope, std::nullopt);
    if (!*alive) co_return areaGoneError();
    if (!applied) co_return applied;
    Status verified = co_await verifyAppliedMode(mode);
    if (!*alive) co_return areaGoneError();
    if (!verified) co_return verified;
    // What the snapshot saw on must be on again. The separate codes 3 and 4 tell a failed restore
    // from a failed check of a new mode.
    if (mode != ProxyMode::tun && snapshot.systemProxyEnabled) {
        const bool pointed =
            co_await runtimeManager_->hasTAVRINSystemProxyAsync(model_.state().mixedPort);
        if (!*alive) co_return areaGoneError();
        if (!pointed)
            co_return modeSwitchError(3, localizedText(model_.state().language,
                                                       UserText::modeSwitchSystemProxyNotRestored));
    } else if (mode == ProxyMode::tun && snapshot.tunRunning) {
        const bool running = co_await runtimeManager_->isTunRunningAsync();
        if (!*alive) co_return areaGoneError();
        if (!running)
            co_return modeSwitchError(4, localizedText(model_.state().language,
                                                       UserText::modeSwitchFullTrafficNotRestored));
    }
    co_return Status{};
}

boost::asio::awaitable<Status> ConnectionArea::applyConnectedMode(
    ProxyMode mode, std::shared_ptr<ProxyModeSwitchOperationLog> operation,
    UsageReportSessionScope scope, std::optional<bool> previousSystemProxyEnabled) {
    if (!runtimeManager_) co_return runtimeNotAvailable(model_.state().language);
    const auto alive = alive_;
    // Raised before the epoch changes and held until the coroutine ends, so the usage report sees
    // the transition through the restart and the system proxy step after it, on failing returns
    // too.
    TransitionInFlight inFlight(usageRuntimeTransitionInFlight, alive);
    usageRuntimeEpoch = text::uppercased(makeUUIDString());
    // An unknown former state counts as on. With false the clean-up is skipped and
    // "already_disabled" is recorded, but the proof below is required either way.
    const bool proxyWasOn = previousSystemProxyEnabled.value_or(true);
    if (proxyWasOn) {
        co_await runtimeManager_->cleanupTAVRINStateAsync(model_.state().mixedPort);
        if (!*alive) co_return areaGoneError();
    }
    const auto proxyState =
        co_await runtimeManager_->verifiedTAVRINSystemProxyStateAsync(model_.state().mixedPort);
    if (!*alive) co_return areaGoneError();
    if (proxyState != SystemProxyState::confirmedDisabled) {
        operation->systemProxyResult = "disable_failed";
        co_return modeSwitchError(
            1, localizedText(model_.state().language,
                             UserText::modeSwitchPreviousSystemProxyNotDisabled));
    }
    operation->systemProxyResult = proxyWasOn ? "disabled" : "already_disabled";
    // Provisional: a start in TUN mode overwrites it with "enabled" or "failed", while rule and
    // global mode keep it.
    operation->tunResult = "disabled";
    const bool legacy = co_await runtimeManager_->requiresLegacyAdministratorCleanupAsync();
    if (!*alive) co_return areaGoneError();
    const bool tracked = co_await runtimeManager_->hasTrackedPrivilegedRuntimeAsync();
    if (!*alive) co_return areaGoneError();
    const AppState& state = model_.state();
    runtime::RuntimeStartRequest request;
    request.mode = mode;
    request.manifest = model_.manifestSnapshot();
    request.selectedNode = model_.nodes().selectedRuntimeNode();
    request.mixedPort = state.mixedPort;
    request.lanSharing = state.lanSharing;
    request.routing = state.routing;
    // The system proxy is enabled as a separate step after the start, so that it never precedes a
    // running core and gets its own result in the record.
    request.applySystemProxy = false;
    // During a switch the state still holds the previous mode. From TUN to rule the prompt is
    // therefore allowed, and from rule to global only if a legacy clean-up is needed or a
    // privileged runtime is tracked.
    request.allowAdministratorPromptForPortCleanup =
        state.selectedMode == ProxyMode::tun || legacy || tracked;
    request.onLog = runtimeLogForwarder();
    Status started = co_await runScopedRuntimeStart(std::move(scope), std::move(request));
    if (!*alive) co_return areaGoneError();
    if (!started) {
        operation->mihomoResult = "failed";
        if (mode == ProxyMode::tun) operation->tunResult = "failed";
        co_return started;
    }
    operation->mihomoResult = "applied";
    if (mode == ProxyMode::tun) {
        operation->tunResult = "enabled";
        co_return Status{};
    }
    // The runtime already runs in the new mode here, yet a failure still fails the whole restart
    // and leaves the undoing to the caller. The record then holds "applied" beside
    // "enable_failed".
    Status enabled = co_await runtimeManager_->enableSystemProxyAsync(model_.state().mixedPort,
                                                                      runtimeLogForwarder());
    if (!*alive) co_return areaGoneError();
    operation->systemProxyResult = enabled ? "enabled" : "enable_failed";
    co_return enabled;
}

// An unanswered question is returned with its own error. For a wrong mode the text names what the
// core reported: an empty mode with TUN on becomes "? (TUN)", and "global" without TUN stays
// "global".
boost::asio::awaitable<Status> ConnectionArea::verifyCoreMode(ProxyMode mode) {
    const auto alive = alive_;
    auto answer = co_await runtimeManager_->coreModeAsync();
    if (!*alive) co_return areaGoneError();
    if (!answer) co_return answer.takeError();
    if (ProxyModeSwitchPolicy::coreRunsMode(mode, answer->mode, answer->tunEnabled))
        co_return Status{};
    std::string reported = answer->mode.empty() ? std::string("?") : answer->mode;
    if (answer->tunEnabled) reported += " (TUN)";
    co_return modeSwitchError(
        5, localizedText(model_.state().language, UserText::modeSwitchCoreReportsOtherModePrefix) +
               reported);
}

boost::asio::awaitable<Status> ConnectionArea::verifyAppliedMode(ProxyMode mode) {
    if (!runtimeManager_) co_return runtimeNotAvailable(model_.state().language);
    const auto alive = alive_;
    if (mode == ProxyMode::tun) {
        Status traffic = co_await runtimeManager_->verifyTunTraffic(kVerificationBudgetMs);
        if (!*alive) co_return areaGoneError();
        if (!traffic) co_return traffic;
        // Marked only after traffic has passed, so a TUN runtime that carries none is never
        // recorded as verified.
        Status marked = co_await runtimeManager_->markPrivilegedTunVerifiedAsync();
        if (!*alive) co_return areaGoneError();
        if (!marked) co_return marked;
        co_return co_await verifyCoreMode(mode);
    }
    Status traffic = co_await runtimeManager_->verifyMixedPortTraffic(kVerificationBudgetMs);
    if (!*alive) co_return areaGoneError();
    if (!traffic) co_return traffic;
    Status reported = co_await verifyCoreMode(mode);
    if (!*alive) co_return areaGoneError();
    if (!reported) co_return reported;
    // The traffic proof speaks for the mixed port alone. The system settings must also point to
    // it, or programs would bypass a core that works.
    const bool pointed =
        co_await runtimeManager_->hasTAVRINSystemProxyAsync(model_.state().mixedPort);
    if (!*alive) co_return areaGoneError();
    if (!pointed)
        co_return modeSwitchError(2,
                                  localizedText(model_.state().language,
                                                UserText::modeSwitchSystemProxyVerificationFailed));
    co_return Status{};
}

}  // namespace tavrin
