// Hot application of routing to the running core: reload, traffic check, rollback and the safe
// disconnect when even the rollback fails.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"

#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

Error runtimeMissing() {
    return Error("Runtime", 0, "The runtime is not available yet.");
}

}  // namespace

Error RoutingArea::applyError(std::int64_t code, const Error& cause) const {
    static constexpr UserText texts[] = {UserText::routingRollbackDisconnected,
                                         UserText::routingRollbackStopFailed,
                                         UserText::routingRecoveryStopFailed};
    return Error(
        "RoutingApply", code,
        localizedText(model_.state().language, texts[code - 2]) + cause.localizedDescription);
}

Task RoutingArea::cleanupSystemProxyAfterFailure() {
    co_await model_.connection().cleanupSystemProxy(model_.state().mixedPort);
}

asio::awaitable<Status> RoutingArea::reapplyConnectedRuleMode(AccountRoutingSnapshot routing,
                                                              ProxyMode mode) {
    std::weak_ptr<bool> alive = alive_;
    // Per-application rules come from their own list, never from the snapshot handed in.
    routing.applicationRules =
        ApplicationRoutingPolicy::normalize(model_.state().applicationRoutingRules);
    ConnectionArea& connection = model_.connection();
    // A connection the user ended (or replaced) meanwhile is not this apply's to roll back,
    // stop or mark: the next start renders the routing in force anyway.
    const std::string generation = connection.runtimeConnectionGeneration();
    const UsageReportSessionScope sessionScope = connection.runtimeSessionScope();
    const auto connectionGone = [&] {
        return !connection.isCurrentRuntimeConnection(generation, sessionScope);
    };
    auto reloaded = co_await hotReloadRouting(mode, std::move(routing));
    if (alive.expired()) throw CancellationError();
    if (connectionGone()) co_return Status{};
    if (!reloaded) {
        Error reloadError = reloaded.takeError();
        if (reloadError.domain != "RuntimeConfigRollbackFatal") co_return reloadError;
        Status stopped = co_await connection.stopRuntimeUsingActualPrivilege(
            connection.runtimeSessionScope(), std::nullopt);
        if (alive.expired()) throw CancellationError();
        if (stopped) {
            connection.markStopped();
            co_return reloadError;
        }
        if (!co_await isTunRunning()) connection.markStopped();
        co_await cleanupSystemProxyAfterFailure();
        co_return applyError(4, stopped.error());
    }
    runtime::RuntimeConfigRollback rollback = std::move(*reloaded);

    Status traffic = co_await verifyMixedPortTraffic(trafficCheckTimeout);
    if (alive.expired()) throw CancellationError();
    if (traffic || connectionGone()) co_return Status{};

    Status rolledBack = co_await rollbackHotReload(std::move(rollback));
    if (alive.expired()) throw CancellationError();
    if (connectionGone()) co_return Status{};
    if (rolledBack) {
        model_.addLog("warn",
                      localizedText(model_.state().language, UserText::routingCandidateRestored));
        co_return traffic;
    }
    connection.markStopped();
    const bool privileged = co_await connection.hasTrackedPrivilegedRuntime();
    if (alive.expired()) throw CancellationError();
    Status stopped =
        co_await connection.runScopedRuntimeStop(connection.runtimeSessionScope(), privileged);
    if (alive.expired()) throw CancellationError();
    if (stopped) {
        stopped = co_await connection.verifyCompleteShutdown(
            model_.state().mixedPort,
            std::chrono::duration_cast<std::chrono::milliseconds>(shutdownCheckTimeout));
        if (alive.expired()) throw CancellationError();
        if (stopped) {
            co_await cleanupSystemProxyAfterFailure();
            co_return applyError(2, rolledBack.error());
        }
    }
    // What still runs decides what the page shows.
    if (co_await isTunRunning()) connection.markStillRunning();
    co_await cleanupSystemProxyAfterFailure();
    co_return applyError(3, stopped.error());
}

asio::awaitable<Status> RoutingArea::applyToRunningCore(
    std::optional<AccountRoutingSnapshot> routing, std::function<void(const Error&)> putBack) {
    std::weak_ptr<bool> alive = alive_;
    // Behind every other apply, so one rollback never undoes another apply; whether and how
    // to apply is decided when its turn comes, and an account apply before it that failed has
    // put its routing back by then.
    auto operation = [this, alive, routing = std::move(routing),
                      putBack = std::move(putBack)]() -> asio::awaitable<Status> {
        if (alive.expired()) throw CancellationError();
        if (!model_.state().connected) co_return Status{};
        Status outcome = co_await reapplyConnectedRuleMode(
            routing ? *routing : model_.state().routing, model_.state().selectedMode);
        if (alive.expired()) throw CancellationError();
        if (!outcome && putBack) putBack(outcome.error());
        co_return outcome;
    };
    co_return co_await routingApplyCoordinator.apply(0, std::move(operation));
}

asio::awaitable<Result<runtime::RuntimeConfigRollback>> RoutingArea::hotReloadRouting(
    ProxyMode mode, AccountRoutingSnapshot routing) {
    auto* runtime = model_.connection().runtimeManager();
    if (!runtime) co_return runtimeMissing();
    const AppState& s = model_.state();
    co_return co_await runtime->hotReloadRoutingAsync(
        mode, model_.manifestSnapshot(), model_.nodes().selectedRuntimeNode(), s.mixedPort,
        s.lanSharing, std::move(routing));
}

asio::awaitable<Status> RoutingArea::verifyMixedPortTraffic(std::chrono::milliseconds timeout) {
    auto* runtime = model_.connection().runtimeManager();
    if (!runtime) co_return runtimeMissing();
    co_return co_await runtime->verifyMixedPortTraffic(static_cast<int>(timeout.count()));
}

asio::awaitable<Status> RoutingArea::rollbackHotReload(runtime::RuntimeConfigRollback rollback) {
    auto* runtime = model_.connection().runtimeManager();
    if (!runtime) co_return runtimeMissing();
    co_return co_await runtime->rollbackHotReloadAsync(std::move(rollback));
}

asio::awaitable<bool> RoutingArea::isTunRunning() {
    auto* runtime = model_.connection().runtimeManager();
    if (!runtime) co_return false;
    co_return co_await runtime->isTunRunningAsync();
}

}  // namespace tavrin
