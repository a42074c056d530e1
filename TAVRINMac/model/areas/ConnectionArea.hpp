#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMac/runtime/RuntimeStartRequest.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/connection/LiveTrafficSamplingGeneration.hpp"
#include "TAVRINMacRoutingCore/connection/ProxyModeSwitchOperationLog.hpp"
#include "TAVRINMacRoutingCore/connection/ProxyModeSwitchPolicy.hpp"
#include "TAVRINMacRoutingCore/connection/UsageReportRuntimeGate.hpp"
#include "TAVRINMacRoutingCore/connection/UsageReportSessionScope.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"
#include "TAVRINMacRoutingCore/runtime/NodeFailureSubscriptionRefresh.hpp"
#include "TAVRINMacRoutingCore/runtime/RuntimeReconnectState.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"
#include "TAVRINMacRoutingCore/updates/UpdateConnectionResume.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {

class SerialExecutor;

namespace runtime {
class RuntimeManager;
}

// Connecting, disconnecting, the mode, the protocol scene and live traffic.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class ConnectionArea : public FeatureArea {
public:
    explicit ConnectionArea(AppModel& model);
    ~ConnectionArea() override;

    // Connects while disconnected, disconnects while connected.
    virtual Task startStop();
    virtual Task switchMode(ProxyMode mode);
    virtual Task switchScene(ProtocolScene scene);
    virtual Task setLiveTrafficEnabled(bool enabled);
    // Disconnects under the 20 s stop deadline. A given scope limits the stop to that session
    // (it does nothing for another); without one the view shows the connection ended at once.
    // Succeeds only when the runtime stopped and the stop was still current afterwards.
    virtual boost::asio::awaitable<Status> stopProxy(
        std::optional<bool> allowAdministratorPrompt = std::nullopt,
        std::optional<UsageReportSessionScope> expectedUsageScope = std::nullopt);
    // Connects, or reconnects a running connection, with the current settings.
    virtual Task startProxy();
    // Records that no connection runs any more. The connection area is the one writer of
    // `connected`; other areas that end a connection call this once it has stopped.
    void markStopped();
    // Records that a runtime thought stopped still runs (its stop failed); the start time
    // stays unknown.
    void markStillRunning();
    // Forgets the review of the last connection (another account signs in).
    void clearConnectionReview();

    // The one-second monitors. Each returns at once unless its own conditions hold (connected,
    // the live traffic display on, an automatic scene); they never report to the user.
    virtual Task monitorRuntimeConnection();
    virtual Task sampleLocalTrafficRates();
    virtual Task monitorAutomaticProtocolSelection();
    // When the scene monitor last asked the core (it asks at most every 3 s).
    std::optional<std::chrono::steady_clock::time_point> lastProtocolSceneProbeAt;
    // The member the core's group uses now, from the runtime manager; none without one.
    virtual boost::asio::awaitable<std::optional<std::string>> runtimeGroupSelection(
        std::string group);

    // The text that names another proxy or VPN blocking full-traffic mode, in the user's
    // language; none for the other modes and when nothing is in the way.
    boost::asio::awaitable<std::optional<std::string>> externalTunConflictWarning(ProxyMode mode);
    // The connected VPN service of another application that blocks TUN mode, from the runtime
    // manager; none without one.
    virtual boost::asio::awaitable<std::optional<std::string>> externalTunConflictName();

    // The mode's display name in the user's language.
    virtual std::string localizedModeLabel(ProxyMode mode) const;
    // The application's version and build number.
    virtual std::string appVersion() const;
    virtual std::string appBuild() const;

    // The connection token. Every asynchronous step captures the generation and the session
    // scope before it suspends and applies its result only while both still name the current
    // connection.
    UsageReportSessionScope runtimeSessionScope() const;
    const std::string& runtimeConnectionGeneration() const {
        return runtimeConnectionGeneration_.capture();
    }
    // Cancels the background verification and starts the next connection's generation.
    std::string invalidateRuntimeHealthCheck();
    // A new session generation: the node-failure back-off starts over, and the start-up
    // auto-connect and the background verification of the old session end.
    void sessionGenerationAdvanced();
    // `task` is the caller's own cancellation: a cancelled caller sees every token as stale.
    bool isCurrentRuntimeConnection(const std::string& generation,
                                    const UsageReportSessionScope& scope,
                                    const CancellationHandle* task = nullptr) const;
    // The running background verification.
    std::optional<CancellationHandle> runtimeHealthCheckTask;
    // Whether a connection is wanted and came up; the reconnect's back-off.
    RuntimeAutoReconnectState runtimeReconnectState;
    bool runtimeWatchdogInFlight = false;

    // What the watchdog asks of the runtime manager and the system proxy. Without a runtime
    // manager a runtime counts as running, so the watchdog never takes a connection down.
    virtual boost::asio::awaitable<bool> isRuntimeRunning();
    virtual boost::asio::awaitable<void> cleanupSystemProxy(std::int64_t port);
    // Automatic reconnect: a lost connection that had been running is started again after
    // 1, 2, 4, ... up to 30 seconds while it is still wanted and can be useful.
    virtual void scheduleRuntimeReconnect();
    void markRuntimeConnectionEstablished();
    // No session and no guest access, an unusable subscription, or an update that must be
    // installed first.
    bool runtimeReconnectPermanentlyBlocked() const;
    // Withdraws the wish to be connected: pending automatic connects, reconnects and the
    // background verification.
    void cancelRuntimeConnectionIntent();
    // The reconnect's connect road.
    virtual Task startAutomaticReconnect(std::optional<std::string> restoringNodeID);
    std::optional<CancellationHandle> runtimeReconnectTask;
    std::optional<CancellationHandle> startupAutoConnectTask;

    // After a node failure: a background refresh of the account data, at most as often as the
    // back-off allows.
    void requestNodeFailureSubscriptionRefresh();
    NodeFailureRefreshBackoff nodeFailureRefreshBackoff;
    bool nodeFailureRefreshInFlight = false;

    // Live traffic: the byte totals of the last sample, the rates the page shows, and the
    // generation that drops a sample begun before the display was switched.
    struct TrafficTotals {
        double up = 0;
        double down = 0;
        std::chrono::system_clock::time_point sampledAt;
    };
    std::optional<TrafficTotals> previousTrafficTotals;
    LiveTrafficSamplingGeneration trafficSamplingGeneration;
    bool trafficSampleInFlight = false;
    void resetLocalTrafficRatesIfNeeded();
    void publishLocalTrafficRates(double up, double down,
                                  std::chrono::system_clock::time_point sampledAt);

    // The core's cumulative upload and download byte totals, from the runtime manager; an error
    // without one.
    virtual boost::asio::awaitable<Result<std::pair<double, double>>> runtimeTrafficTotals();

    // Writes the record of a finished mode switch to the persistent log; never fails.
    virtual void recordModeSwitch(const ProxyModeSwitchOperationLog& operation);

    // The one owner of the proxy runtime, which connection control drives; the application
    // hands it in at launch (tests their own). Empty until then.
    void setRuntimeManager(std::shared_ptr<runtime::RuntimeManager> manager) {
        runtimeManager_ = std::move(manager);
    }
    runtime::RuntimeManager* runtimeManager() const { return runtimeManager_.get(); }

    // The connection an update relaunch asked to take up again; its stored copy stays under
    // UpdateConnectionResume::preferenceKey until the start-up connect uses or drops it.
    std::optional<UpdateConnectionResume> updateConnectionResume;

    // --- Stopping the runtime
    // The signed-in session's scope; none without a user id or an access token.
    std::optional<UsageReportSessionScope> usageReportScope() const;
    // The same as `scope.matches(usageReportScope())`, without making a scope: the usage cycle
    // asks after every step.
    bool usageReportScopeHolds(const UsageReportSessionScope& scope) const;
    // One runtime start or stop at a time, each for the session it was admitted for.
    UsageReportRuntimeGate usageReportRuntimeGate;

    using StopStep = std::function<boost::asio::awaitable<void>()>;
    // The gated stop ("RuntimeGate" 3 when another start or stop holds the gate).
    boost::asio::awaitable<Status> runScopedRuntimeStop(const UsageReportSessionScope& scope,
                                                        bool allowAdministratorPrompt,
                                                        StopStep beforeStop = {},
                                                        std::function<void()> afterStop = {});
    // The gated stop with the runtime's own privilege, then the system proxy restored and the
    // shutdown verified. With a generation, a connection replaced meanwhile is a
    // CancellationError and the runtime (or the system proxy) is left alone.
    boost::asio::awaitable<Status> stopRuntimeUsingActualPrivilege(
        const UsageReportSessionScope& scope, std::optional<std::string> connectionGeneration,
        StopStep beforeStop = {});
    // The same without the gate, for a start that found itself stale while holding it.
    boost::asio::awaitable<Status> stopRuntimeDirectlyUsingActualPrivilege();
    // Returns at once; the stop runs in a task of its own. A failure is logged, `connected`
    // follows the runtime and the system proxy is restored.
    void runScopedRuntimeStopInBackground(const UsageReportSessionScope& scope,
                                          bool allowAdministratorPrompt);
    // After a sign-out: stops what still runs for the ended session; failures are logged.
    boost::asio::awaitable<void> runInvalidatedSessionRuntimeStop(UsageReportSessionScope scope);

    // Runs `work` in a task of its own and returns when it ends or when `seconds` pass first
    // ("Runtime" 42); the work is never cancelled.
    using StopWork = std::function<boost::asio::awaitable<Status>()>;
    boost::asio::awaitable<Status> withStopDeadline(double seconds, StopWork work);
    static Error stopDeadlineError();
    // The clean-up before the application quits; true when nothing of the runtime is left.
    boost::asio::awaitable<bool> prepareForTermination(bool allowAdministratorPrompt);
    // The last quit's clean-up passed without reading the desktop's proxy settings (they could
    // not be read, and this run never set them).
    bool systemProxyUncheckedAtQuit = false;

    // --- Connecting
    // The one road of every connection attempt: the gates, then the start block in the account
    // runner under "Proxy start failed", then a reconnect when the attempt ended unconnected.
    Task startProxy(bool automaticReconnect, std::optional<std::string> restoringNodeID);
    // After the launch's session refresh: connects once more 0.6 s later when auto-connect is
    // on or an update asked to restore a connection, and nothing relevant changed.
    void scheduleStartupAutoConnect();
    // Takes a runtime that did not come up properly down again; true when it stopped and the
    // connection is still current.
    boost::asio::awaitable<bool> cleanupAfterFailedStart(
        ProxyMode mode, std::optional<UsageReportSessionScope> scope = std::nullopt,
        std::optional<std::string> connectionGeneration = std::nullopt);
    // Tests the node and the traffic of a started connection, then checks it every 60 s; a
    // failure takes it down and asks for a reconnect.
    void verifyStartedProxyInBackground(ProxyMode mode, std::optional<std::string> nodeName,
                                        UsageReportSessionScope scope);
    // What the page and the tray show of the connection: "idle", "connecting", "verifying",
    // "connected", "reconnecting"; a mode switch shows its own phase.
    std::string connectionPhase() const;
    // When the pending reconnect starts (milliseconds since 1970); 0 without one.
    std::int64_t reconnectDueAtMs() const { return reconnectDueAtMs_; }
    // The background verification of the current connection has passed.
    bool connectionVerified = false;
    // How long the connect road waits for an update check that is still running.
    static constexpr std::chrono::seconds updateCheckWaitLimit{15};

    // What the connect road asks of its neighbours; tests script them.
    virtual bool updateCheckInFlight() const;
    virtual boost::asio::awaitable<Status> startConnectionRuntime(UsageReportSessionScope scope,
                                                                  ProxyMode mode, ProxyNode node);
    virtual boost::asio::awaitable<bool> activeNodeSelectionMatches(std::string nodeName);
    virtual boost::asio::awaitable<Status> enableConnectionSystemProxy(std::int64_t port);
    virtual boost::asio::awaitable<Status> probeConnectedNode(std::string nodeName);
    virtual boost::asio::awaitable<Status> verifyConnectionTraffic(ProxyMode mode);
    // The periodic check of the target: reached, or why not. Through the mixed port the core
    // answers 502-504 itself when the node is gone, so those fail the check there; a direct
    // check counts any answer.
    boost::asio::awaitable<Status> diagnoseConnectionHTTP(std::string target, bool viaProxy);
    // The HTTP status of one request to the target, through the mixed port or directly.
    virtual boost::asio::awaitable<Result<int>> connectionHTTPStatus(std::string target,
                                                                     bool viaProxy);
    virtual boost::asio::awaitable<void> cancelPrivilegedTunStartup();
    // The periodic check's target: the user's, else the runtime's, else the built-in one.
    std::string healthCheckTarget() const;

    // What the stops ask of the runtime manager; without one nothing runs.
    virtual boost::asio::awaitable<Status> runtimeStop(bool allowAdministratorPrompt);
    virtual boost::asio::awaitable<bool> hasTrackedPrivilegedRuntime();
    virtual boost::asio::awaitable<Status> verifyCompleteShutdown(
        std::int64_t port, std::chrono::milliseconds timeout);
    // The last shutdown check passed over settings it could not read.
    virtual bool systemProxyUncheckedAtShutdown() const;

private:
    bool subscriptionBlocksConnecting() const;
    Task reconnectAfter(double seconds, CancellationHandle handle);
    Task refreshAfterNodeFailure(std::shared_ptr<bool> alive, std::uint64_t generation);
    boost::asio::awaitable<Status> connectionStartBlock(std::string generation,
                                                        UsageReportSessionScope scope,
                                                        std::optional<std::string> restoringNodeID,
                                                        ProxyMode mode,
                                                        std::shared_ptr<bool> nodeFailure);
    boost::asio::awaitable<void> markConnectionUp(const ProxyNode& node, ProxyMode mode,
                                                  bool wasOffline, const std::string& generation,
                                                  const UsageReportSessionScope& scope);
    Task runStartupAutoConnect(StartupAutoConnectScope captured, CancellationHandle handle);
    Task runBackgroundVerification(ProxyMode mode, std::optional<std::string> nodeName,
                                   UsageReportSessionScope scope, std::string generation,
                                   CancellationHandle handle);
    std::function<void(std::string_view, std::string_view)> runtimeLogForwarder();
    Task finishBackgroundStop(std::shared_ptr<bool> alive, UsageReportSessionScope scope,
                              bool allowAdministratorPrompt);

    RuntimeConnectionGeneration runtimeConnectionGeneration_;
    // Lets background tasks see that the area has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::shared_ptr<runtime::RuntimeManager> runtimeManager_;
    // The system-proxy clean-up waits up to the lock's 10 s: never on the main actor, and not
    // behind a runtime stop on the runtime queue.
    std::shared_ptr<SerialExecutor> systemProxyWorker_;
    std::int64_t reconnectDueAtMs_ = 0;

public:
    // --- Mode and scene switches of a running connection, and the scoped start.
    // Stores the chosen mode ("selected_mode").
    void persistSelectedMode(ProxyMode mode);
    // The restart of a connected switch: the system proxy taken off and proved off, the
    // runtime started again in `mode` through the scoped start, the system proxy put back on in
    // rule and global mode. Each step's outcome goes into `operation`; the first failure ends it.
    boost::asio::awaitable<Status> applyConnectedMode(
        ProxyMode mode, std::shared_ptr<ProxyModeSwitchOperationLog> operation,
        UsageReportSessionScope scope, std::optional<bool> previousSystemProxyEnabled);
    // Proves a mode just applied: traffic through the core, the mode the core reports, and in
    // rule and global mode the system proxy on the mixed port.
    boost::asio::awaitable<Status> verifyAppliedMode(ProxyMode mode);
    // The restart back into `mode` after a failed switch (or the stop, when the connection had
    // not been up).
    boost::asio::awaitable<Status> rollbackModeSwitch(ProxyMode mode,
                                                      ProxyModeRuntimeSnapshot snapshot,
                                                      UsageReportSessionScope scope);
    // Every start of the runtime: admitted by the usage gate for `scope`, and stopped again at
    // once when the connection or the session changed while it ran ("RuntimeGate" 1, 2, 4).
    // The request's scene is replaced by the stored scene, its per-application rules by the
    // current ones, normalised.
    boost::asio::awaitable<Status> runScopedRuntimeStart(UsageReportSessionScope scope,
                                                         runtime::RuntimeStartRequest request);
    // Whether the node offers the scene's protocols.
    static bool nodeSupportsScene(const std::optional<ProxyNode>& node, ProtocolScene scene);
    std::string localizedSceneLabel(ProtocolScene scene) const;
    // Read by the usage report: true while a connected switch restarts the runtime; each
    // restart begins a new epoch.
    bool usageRuntimeTransitionInFlight = false;
    std::string usageRuntimeEpoch;

private:
    struct ModeSwitchWork;
    boost::asio::awaitable<Status> applyModeSwitch(ModeSwitchWork& work);
    Task finishModeSwitch(ModeSwitchWork& work);
    Task finishFailedModeSwitch(ModeSwitchWork& work, Error error);
    // The safe stop after a switch that could not be restored, with its one toast.
    Task disconnectAfterFailedSwitch(ModeSwitchWork& work, UserText stoppedText,
                                     UserText stopFailedPrefix);
    // A choice made while disconnected replaces any pending resume or start-up connect.
    void dropPendingConnectionIntents();
    boost::asio::awaitable<Status> restorePreviousMode(ModeSwitchWork& work,
                                                       const ProxyModeRuntimeSnapshot& snapshot,
                                                       const Error& error);
    boost::asio::awaitable<Status> restoreSystemProxy(ProxyMode previous,
                                                      const ProxyModeRuntimeSnapshot& snapshot);
    // The stop after a switch that could not be undone: the runtime stopped and proved gone;
    // when that fails `connected` follows whether a runtime still runs. The system proxy is
    // put back either way.
    boost::asio::awaitable<Status> safeRuntimeStop(const UsageReportSessionScope& scope);
    // The scoped start once the gate has admitted it.
    boost::asio::awaitable<Status> startAdmitted(const UsageReportSessionScope& scope,
                                                 runtime::RuntimeStartRequest request);
    boost::asio::awaitable<Status> verifyCoreMode(ProxyMode mode);
    void restartBackgroundVerification(ProxyMode mode, const UsageReportSessionScope& scope);
    void endModeSwitch(const ModeSwitchWork& work);
    // The one toast of a failed switch; the page keeps showing it (or the longer reason)
    // beside the mode.
    void showModeSwitchFailure(std::string level, std::string message, std::string reason = {});
    Error modeSwitchError(std::int64_t code, std::string description) const;
};

}  // namespace tavrin
