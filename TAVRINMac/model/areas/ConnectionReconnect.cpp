// Automatic reconnect and node-failure refresh of the connection area.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

namespace tavrin {

namespace {

constexpr double kReconnectBaseDelay = 1;
constexpr double kReconnectMaximumDelay = 30;

}  // namespace

bool ConnectionArea::subscriptionBlocksConnecting() const {
    const auto summary = SubscriptionSummary::from(model_.subscriptionRaw());
    const auto access = SubscriptionAccessPolicy::resolve(
        summary.hasAuthoritativeSnapshot, summary.status, summary.accessMessage, summary.totalBytes,
        summary.usedBytes, summary.endAt, summary.trafficMode, model_.clock().now());
    return access.blocked();
}

bool ConnectionArea::runtimeReconnectPermanentlyBlocked() const {
    const AppState& state = model_.state();
    const bool signedIn = model_.signedIn();
    if (!signedIn && !state.guestAccess) return true;
    if (signedIn && subscriptionBlocksConnecting()) return true;
    if (state.updateRestartPending) return true;
    return state.releaseDecision && state.releaseDecision->level == ReleaseUpdateLevel::required;
}

void ConnectionArea::cancelRuntimeConnectionIntent() {
    if (!model_.state().updateRestartPending) {
        updateConnectionResume.reset();
        model_.settings().remove(UpdateConnectionResume::preferenceKey);
    }
    if (startupAutoConnectTask) startupAutoConnectTask->cancel();
    startupAutoConnectTask.reset();
    (void)invalidateRuntimeHealthCheck();
    if (runtimeReconnectTask) runtimeReconnectTask->cancel();
    runtimeReconnectTask.reset();
    runtimeReconnectState.cancel();
    reconnectDueAtMs_ = 0;
    model_.requestSnapshotPush();
}

void ConnectionArea::markRuntimeConnectionEstablished() {
    updateConnectionResume.reset();
    model_.settings().remove(UpdateConnectionResume::preferenceKey);
    if (runtimeReconnectTask) runtimeReconnectTask->cancel();
    runtimeReconnectTask.reset();
    if (runtimeReconnectState.connectionDesired) runtimeReconnectState.markConnected();
    nodeFailureRefreshBackoff.reset();
}

void ConnectionArea::scheduleRuntimeReconnect() {
    if (runtimeReconnectPermanentlyBlocked()) {
        cancelRuntimeConnectionIntent();
        return;
    }
    const auto delay =
        runtimeReconnectState.scheduleRetry(false, kReconnectBaseDelay, kReconnectMaximumDelay);
    if (!delay) return;
    const auto& language = model_.state().language;
    model_.addLog("warn", localizedText(language, UserText::connectionLostReconnecting));
    const auto due = model_.clock().now() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::duration<double>(*delay));
    reconnectDueAtMs_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(due.time_since_epoch()).count();
    model_.requestSnapshotPush();
    CancellationHandle handle;
    runtimeReconnectTask = handle;
    spawnCancellable(model_.actor().executor(), reconnectAfter(*delay, handle), handle);
}

Task ConnectionArea::reconnectAfter(double seconds, CancellationHandle handle) {
    const auto alive = alive_;
    co_await model_.sharedClock()->sleep(
        std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)),
        handle);
    if (!*alive || handle.isCancelled()) co_return;
    runtimeReconnectTask.reset();
    reconnectDueAtMs_ = 0;
    if (runtimeReconnectPermanentlyBlocked()) {
        cancelRuntimeConnectionIntent();
        co_return;
    }
    if (!runtimeReconnectState.beginScheduledRetry(false)) co_return;
    if (model_.state().connected) {
        markRuntimeConnectionEstablished();
        co_return;
    }
    if (model_.state().loading ||
        !ProxyModeSwitchPolicy::noSwitchRunning(model_.state().modeSwitchPhase)) {
        scheduleRuntimeReconnect();
        co_return;
    }
    const auto& language = model_.state().language;
    model_.addLog("info", localizedText(language, UserText::connectionReconnectAttempt));
    std::optional<std::string> restoring;
    if (updateConnectionResume) restoring = updateConnectionResume->nodeID;
    co_await startAutomaticReconnect(std::move(restoring));
}

void ConnectionArea::requestNodeFailureSubscriptionRefresh() {
    if (!model_.signedIn() || subscriptionBlocksConnecting()) return;
    const auto& decision = model_.state().releaseDecision;
    if (decision && decision->level == ReleaseUpdateLevel::required) return;
    if (nodeFailureRefreshInFlight || model_.subscription().accountRefreshDepth != 0) return;
    if (!nodeFailureRefreshBackoff.beginAutomaticRefresh()) return;
    nodeFailureRefreshInFlight = true;
    const auto generation = model_.sessionGeneration();
    model_.addLog("info",
                  localizedText(model_.state().language, UserText::connectionNodeFailedRefreshing));
    auto flow = refreshAfterNodeFailure(alive_, generation);
    boost::asio::co_spawn(model_.actor().executor(), std::move(flow), boost::asio::detached);
}

Task ConnectionArea::refreshAfterNodeFailure(std::shared_ptr<bool> alive,
                                             std::uint64_t generation) {
    if (!*alive) co_return;
    co_await model_.subscription().refreshAll(true, false);
    if (*alive && model_.sessionGeneration() == generation) nodeFailureRefreshInFlight = false;
}

}  // namespace tavrin
