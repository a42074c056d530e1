#include "TAVRINMac/model/areas/ConnectionArea.hpp"

#include "TAVRINMac/app/RunningIdentity.hpp"
#include "TAVRINMac/desktop/DesktopPort.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/connection/UsageAPIOrigin.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/logging/AppUpdatePersistentLogger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tavrin {

namespace {

constexpr std::string_view kLiveTrafficEnabledKey = "tavrin.live_traffic_enabled";

// Nearest integer, halves away from zero; a value the page cannot show reads as 0.
std::int64_t roundedRate(double rate) {
    if (!std::isfinite(rate)) return 0;
    const double rounded = std::round(rate);
    constexpr double limit = 9.2e18;
    if (rounded >= limit || rounded <= -limit) return 0;
    return static_cast<std::int64_t>(rounded);
}

}  // namespace

ConnectionArea::ConnectionArea(AppModel& model)
    : FeatureArea(model), usageRuntimeEpoch(text::uppercased(makeUUIDString())) {}

ConnectionArea::~ConnectionArea() {
    *alive_ = false;
    if (runtimeReconnectTask) runtimeReconnectTask->cancel();
    if (runtimeHealthCheckTask) runtimeHealthCheckTask->cancel();
    if (startupAutoConnectTask) startupAutoConnectTask->cancel();
}

UsageReportSessionScope ConnectionArea::runtimeSessionScope() const {
    const AppState& state = model_.state();
    UsageReportSessionScope scope;
    scope.sessionGeneration = model_.sessionGeneration();
    scope.apiBase = state.apiBase;
    scope.normalizedAPIOrigin = normalizedUsageAPIOrigin(state.apiBase);
    scope.userID = json::toInt64Trunc(json::number(state.profile.if_contains("id")));
    scope.normalizedAccount = text::lowercased(text::trimmed(state.email));
    scope.accessToken = state.token;
    scope.refreshToken = state.refreshToken;
    scope.deviceID = state.deviceId;
    scope.language = state.language;
    return scope;
}

bool ConnectionArea::usageReportScopeHolds(const UsageReportSessionScope& scope) const {
    const AppState& state = model_.state();
    if (state.token.empty()) return false;
    const std::int64_t userID = json::toInt64Trunc(json::number(state.profile.if_contains("id")));
    // A scope's origin is made from its API base: the same base, the same origin.
    return userID > 0 && scope.userID == userID &&
           scope.sessionGeneration == model_.sessionGeneration() &&
           scope.apiBase == state.apiBase && scope.accessToken == state.token &&
           scope.refreshToken == state.refreshToken && scope.deviceID == state.deviceId &&
           scope.language == state.language &&
           scope.normalizedAccount == text::lowercased(text::trimmed(state.email));
}

std::string ConnectionArea::invalidateRuntimeHealthCheck() {
    if (runtimeHealthCheckTask) runtimeHealthCheckTask->cancel();
    runtimeHealthCheckTask.reset();
    return runtimeConnectionGeneration_.invalidate();
}

void ConnectionArea::sessionGenerationAdvanced() {
    nodeFailureRefreshBackoff.reset();
    // A refresh of the old generation still running no longer holds back the new one's.
    nodeFailureRefreshInFlight = false;
    if (startupAutoConnectTask) startupAutoConnectTask->cancel();
    startupAutoConnectTask.reset();
    (void)invalidateRuntimeHealthCheck();
}

bool ConnectionArea::isCurrentRuntimeConnection(const std::string& generation,
                                                const UsageReportSessionScope& scope,
                                                const CancellationHandle* task) const {
    return runtimeConnectionGeneration_.permits(generation, scope, runtimeSessionScope(),
                                                task && task->isCancelled());
}

void ConnectionArea::resetLocalTrafficRatesIfNeeded() {
    const bool hadTotals = previousTrafficTotals.has_value();
    previousTrafficTotals.reset();
    const auto& traffic = model_.state().liveTraffic;
    const double up = json::number(traffic.if_contains("linkUpBytesPerSec"));
    const double down = json::number(traffic.if_contains("linkDownBytesPerSec"));
    if (hadTotals || up > 0 || down > 0) publishLocalTrafficRates(0, 0, model_.clock().now());
}

void ConnectionArea::publishLocalTrafficRates(double up, double down,
                                              std::chrono::system_clock::time_point sampledAt) {
    boost::json::object traffic = model_.state().liveTraffic;
    traffic["linkUpBytesPerSec"] = roundedRate(up);
    traffic["linkDownBytesPerSec"] = roundedRate(down);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sampledAt.time_since_epoch());
    traffic["localSampleId"] = std::to_string(millis.count());
    model_.set(&AppState::liveTraffic, std::move(traffic));
}

void ConnectionArea::recordModeSwitch(const ProxyModeSwitchOperationLog& operation) {
    if (auto line = modeSwitchRecordLine(operation))
        logging::AppUpdatePersistentLogger::write(*line);
}

Task ConnectionArea::setLiveTrafficEnabled(bool enabled) {
    if (enabled == model_.state().liveTrafficEnabled) co_return;
    trafficSamplingGeneration.invalidate();
    model_.set(&AppState::liveTrafficEnabled, enabled);
    model_.settings().set(kLiveTrafficEnabledKey, boost::json::value(enabled));
    if (!enabled) {
        resetLocalTrafficRatesIfNeeded();
    } else if (model_.state().connected) {
        co_await sampleLocalTrafficRates();
    }
}

void ConnectionArea::clearConnectionReview() {
    model_.set(&AppState::connectionReview, boost::json::object());
}

void ConnectionArea::markStopped() {
    model_.set(&AppState::connected, false);
    model_.set(&AppState::connectionStartedAt, std::nullopt);
}

void ConnectionArea::markStillRunning() {
    model_.set(&AppState::connected, true);
}

boost::asio::awaitable<std::optional<std::string>> ConnectionArea::externalTunConflictName() {
    if (!runtimeManager_) co_return std::nullopt;
    co_return co_await runtimeManager_->externalTunConflictNameAsync(true);
}

boost::asio::awaitable<std::optional<std::string>> ConnectionArea::externalTunConflictWarning(
    ProxyMode mode) {
    if (mode != ProxyMode::tun) co_return std::nullopt;
    const auto name = co_await externalTunConflictName();
    if (!name) co_return std::nullopt;
    const auto& language = model_.state().language;
    const std::string first = localizedText(language, UserText::connectionOtherProxyRunning);
    const std::string second = localizedText(language, UserText::connectionOtherProxyAdvice);
    co_return first + *name + second;
}

std::string ConnectionArea::localizedModeLabel(ProxyMode mode) const {
    return tavrin::localizedModeLabel(mode, model_.state().language);
}

std::string ConnectionArea::appVersion() const {
    return app::runningIdentity().version;
}

std::string ConnectionArea::appBuild() const {
    return app::runningIdentity().build;
}

bool ConnectionArea::updateCheckInFlight() const {
    return model_.updates().updateCheckInFlight;
}

boost::asio::awaitable<bool> ConnectionArea::isRuntimeRunning() {
    if (!runtimeManager_) co_return true;
    co_return co_await runtimeManager_->isTunRunningAsync();
}

namespace {}  // namespace

Task ConnectionArea::monitorRuntimeConnection() {
    auto watching = [this] {
        const AppState& state = model_.state();
        return state.connected && runtimeReconnectState.connectionDesired && !state.loading &&
               ProxyModeSwitchPolicy::noSwitchRunning(state.modeSwitchPhase);
    };
    if (!watching() || !runtimeReconnectState.hasEstablishedConnection || runtimeWatchdogInFlight) {
        co_return;
    }
    const auto alive = alive_;
    const auto scope = runtimeSessionScope();
    const std::string generation = runtimeConnectionGeneration();
    runtimeWatchdogInFlight = true;
    const bool running = co_await isRuntimeRunning();
    if (!*alive) co_return;
    runtimeWatchdogInFlight = false;
    if (!watching() || !isCurrentRuntimeConnection(generation, scope) || running) co_return;
    model_.set(&AppState::connected, false);
    model_.set(&AppState::connectionStartedAt, std::nullopt);
    co_await cleanupSystemProxy(model_.state().mixedPort);
    if (!*alive) co_return;
    scheduleRuntimeReconnect();
}

boost::asio::awaitable<Result<std::pair<double, double>>> ConnectionArea::runtimeTrafficTotals() {
    if (!runtimeManager_) co_return Error("Runtime", 0, "The runtime is not available yet.");
    auto totals = co_await runtimeManager_->traffic();
    if (!totals) co_return totals.takeError();
    // No reading (a controller hiccup) keeps the last sample rather than counting a reset.
    if (!totals->has_value()) co_return Error("Runtime", 0, "The core gave no traffic reading.");
    co_return std::pair<double, double>((*totals)->up, (*totals)->down);
}

Task ConnectionArea::sampleLocalTrafficRates() {
    const AppState& state = model_.state();
    if (!state.liveTrafficEnabled) co_return;
    // A shown window that is covered or minimised needs no rates; without a window the
    // sampler goes on.
    const auto desktop = model_.desktop().desktopState();
    if (desktop.windowShown && (!desktop.windowVisible || desktop.windowMinimised)) {
        previousTrafficTotals.reset();
        co_return;
    }
    if (trafficSampleInFlight) co_return;
    if (!state.connected) {
        resetLocalTrafficRatesIfNeeded();
        co_return;
    }
    const auto alive = alive_;
    const auto captured = trafficSamplingGeneration.capture();
    trafficSampleInFlight = true;
    auto totals = co_await runtimeTrafficTotals();
    if (!*alive) co_return;
    if (!totals) {
        previousTrafficTotals.reset();
        trafficSampleInFlight = false;
        co_return;
    }
    const auto now = model_.clock().now();
    if (!model_.state().connected ||
        !trafficSamplingGeneration.permits(captured, model_.state().liveTrafficEnabled)) {
        resetLocalTrafficRatesIfNeeded();
        trafficSampleInFlight = false;
        co_return;
    }
    const auto [up, down] = *totals;
    double upRate = 0;
    double downRate = 0;
    if (previousTrafficTotals && up >= previousTrafficTotals->up &&
        down >= previousTrafficTotals->down) {
        const double elapsed = std::max(
            0.2, std::chrono::duration<double>(now - previousTrafficTotals->sampledAt).count());
        upRate = (up - previousTrafficTotals->up) / elapsed;
        downRate = (down - previousTrafficTotals->down) / elapsed;
        if (!(upRate >= 0)) upRate = 0;
        if (!(downRate >= 0)) downRate = 0;
    }
    previousTrafficTotals = TrafficTotals{up, down, now};
    publishLocalTrafficRates(upRate, downRate, now);
    trafficSampleInFlight = false;
}

boost::asio::awaitable<std::optional<std::string>> ConnectionArea::runtimeGroupSelection(
    std::string group) {
    if (!runtimeManager_) co_return std::nullopt;
    co_return co_await runtimeManager_->selectedProxyNameAsync(std::move(group));
}

Task ConnectionArea::monitorAutomaticProtocolSelection() {
    if (!model_.state().connected || model_.state().selectedScene != ProtocolScene::automatic)
        co_return;
    auto node = model_.nodes().selectedRuntimeNode();
    if (!node) node = model_.nodes().selectedNode();
    if (!node) co_return;
    // Counted in steady time: a wall clock set back must not silence the monitor.
    const auto now = model_.clock().steadyNow();
    if (lastProtocolSceneProbeAt && now - *lastProtocolSceneProbeAt < std::chrono::seconds(3))
        co_return;
    lastProtocolSceneProbeAt = now;
    const auto plan =
        ProtocolScenePolicy::plan(ProtocolScene::automatic, node->name,
                                  {node->name + " \u00B7 VLESS", node->name + " \u00B7 Hysteria2"});
    const auto alive = alive_;
    const auto selected = co_await runtimeGroupSelection(plan.groupName);
    if (!*alive || !selected || selected->empty()) co_return;
    std::string& last = model_.nodes().lastAutomaticPhysicalProxy;
    if (const auto moved = ProtocolScenePolicy::transition(last, *selected)) {
        const std::string& language = model_.state().language;
        if (moved->to == PhysicalProxyProtocol::hysteria2) {
            model_.addLog("warn",
                          localizedText(language, UserText::connectionAutomaticSceneFallback));
        } else {
            model_.addLog("ok",
                          localizedText(language, UserText::connectionAutomaticSceneRecovered));
        }
    }
    last = *selected;
}

}  // namespace tavrin
