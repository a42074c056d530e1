// The connect road: the toggle, the start-up auto-connect, the gates of every attempt, the
// start and marking of a connection, its clean-up after a failed start and its background
// verification.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/diagnostics/DiagnosticTarget.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/nodes/InitialNodeSelectionPolicy.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace tavrin {

namespace {

using namespace std::chrono_literals;

// Milliseconds for the probes that follow a start: the node's delay test and the traffic test of
// either mode.
constexpr int kVerificationTimeoutMs = 2500;
// Milliseconds for one HTTP request of the periodic check, longer than the probes' limit; a missed
// check may spend it twice, since the request is repeated once.
constexpr int kHealthCheckTimeoutMs = 7000;

// The codes under "ProxyStart" tell the refusals of connectionStartBlock apart: 1 for a mode
// changed during the start, 2 for no node to use, 3 for a node the core did not take.
Error startError(std::string_view language, std::int64_t code, UserText text) {
    return Error("ProxyStart", code, localizedText(language, text));
}

// Four kinds block a start; the default lets the rest through, so a new kind of access state does
// not block unless it is added here.
bool accessBlocked(const SubscriptionAccessState& state) {
    switch (state.kind) {
        case SubscriptionAccessKind::quotaExceeded:
        case SubscriptionAccessKind::expired:
        case SubscriptionAccessKind::inactive:
        case SubscriptionAccessKind::serverBlocked:
            return true;
        default:
            return false;
    }
}

// Without a release decision the answer is false, so an update check that brought no result does
// not keep the user from connecting.
bool requiredUpdate(const AppState& state) {
    return state.releaseDecision && state.releaseDecision->level == ReleaseUpdateLevel::required;
}

// A connect refused before anything starts says why where a failed start does: the error line
// the home card and status bar show, and a toast (which logs it).
void showRefusedStart(AppModel& model, const std::string& level, const std::string& text) {
    model.set(&AppState::errorMessage, text);
    model.showToast(level, text);
}

}  // namespace

// --- What the road asks of the runtime manager

boost::asio::awaitable<Status> ConnectionArea::startConnectionRuntime(UsageReportSessionScope scope,
                                                                      ProxyMode mode,
                                                                      ProxyNode node) {
    // The request built here is not complete: startAdmitted fills in the scene and the normalised
    // application rules just before the runtime starts, so those two follow the state of that
    // later moment.
    const AppState& state = model_.state();
    runtime::RuntimeStartRequest request;
    request.mode = mode;
    request.manifest = model_.manifestSnapshot();
    request.selectedNode = std::move(node);
    request.mixedPort = state.mixedPort;
    request.lanSharing = state.lanSharing;
    request.routing = state.routing;
    // The start leaves the system proxy alone. connectionStartBlock switches it on as a separate
    // step once the core has the chosen node, and not at all in TUN mode.
    request.applySystemProxy = false;
    request.allowAdministratorPromptForPortCleanup = false;
    request.onLog = runtimeLogForwarder();
    co_return co_await runScopedRuntimeStart(std::move(scope), std::move(request));
}

boost::asio::awaitable<Status> ConnectionArea::enableConnectionSystemProxy(std::int64_t port) {
    // Without a runtime manager this step and the probes below report success. That hides nothing
    // on the connect road, because startAdmitted has already refused the start with "Runtime" 0 in
    // that case.
    if (!runtimeManager_) co_return Status{};
    co_return co_await runtimeManager_->enableSystemProxyAsync(port, runtimeLogForwarder());
}

boost::asio::awaitable<bool> ConnectionArea::activeNodeSelectionMatches(std::string nodeName) {
    if (!runtimeManager_) co_return true;
    co_return co_await runtimeManager_->activeNodeSelectionMatchesAsync(std::move(nodeName));
}

// There are two ways to fail: the probe itself returns an error, which is passed on as it is, or
// it runs but brings no delay, which becomes "Runtime" 21. The size of a measured delay does not
// matter here.
boost::asio::awaitable<Status> ConnectionArea::probeConnectedNode(std::string nodeName) {
    if (!runtimeManager_) co_return Status{};
    auto delay = co_await runtimeManager_->probeNode(std::move(nodeName), kVerificationTimeoutMs);
    if (!delay) co_return delay.takeError();
    if (!delay->has_value())
        co_return Error("Runtime", 21,
                        localizedText(model_.state().language, UserText::connectionNodeTestFailed));
    co_return Status{};
}

boost::asio::awaitable<Status> ConnectionArea::verifyConnectionTraffic(ProxyMode mode) {
    if (!runtimeManager_) co_return Status{};
    // In TUN mode the traffic has to pass first; only then is the privileged runtime marked as
    // verified, and a failure of that marking fails the verification too. The other modes are
    // tested through the mixed port and have nothing to mark.
    if (mode == ProxyMode::tun) {
        Status routed = co_await runtimeManager_->verifyTunTraffic(kVerificationTimeoutMs);
        if (!routed) co_return routed;
        co_return co_await runtimeManager_->markPrivilegedTunVerifiedAsync();
    }
    co_return co_await runtimeManager_->verifyMixedPortTraffic(kVerificationTimeoutMs);
}

boost::asio::awaitable<Result<int>> ConnectionArea::connectionHTTPStatus(std::string target,
                                                                         bool viaProxy) {
    // 204 stands for a good answer when there is no runtime to ask, and diagnoseConnectionHTTP
    // lets it pass.
    if (!runtimeManager_) co_return 204;
    co_return co_await runtimeManager_->diagnoseHTTPViaTun(std::move(target), kHealthCheckTimeoutMs,
                                                           viaProxy);
}

boost::asio::awaitable<Status> ConnectionArea::diagnoseConnectionHTTP(std::string target,
                                                                      bool viaProxy) {
    auto status = co_await connectionHTTPStatus(std::move(target), viaProxy);
    if (!status) co_return status.takeError();
    // Through the proxy, 502 to 504 count as the gateway failing to reach the target, and the
    // status becomes the error code, for example 503. Any other status passes, even 404 or 500,
    // because an answer came back at all. Without the proxy the same 503 passes as well.
    if (viaProxy && *status >= 502 && *status <= 504)
        co_return Error(
            "Runtime", *status,
            localizedText(model_.state().language, UserText::connectionHealthProxyGatewayFailed,
                          {{"status", std::to_string(*status)}}));
    co_return Status{};
}

boost::asio::awaitable<void> ConnectionArea::cancelPrivilegedTunStartup() {
    if (runtimeManager_) co_await runtimeManager_->cancelPrivilegedTunStartupAsync();
}

// The target is chosen in order: the user's stored setting, the runtime's option, the built-in
// default. A setting of nothing but blanks counts as not set. The periodic check asks again on
// each round, so a changed setting takes effect without a reconnect.
std::string ConnectionArea::healthCheckTarget() const {
    const std::string stored = model_.settings().string(DiagnosticTarget::preferenceKey);
    if (!text::trimmed(stored).empty()) return stored;
    if (runtimeManager_ && !runtimeManager_->options().healthCheckTarget.empty())
        return runtimeManager_->options().healthCheckTarget;
    return std::string(DiagnosticTarget::defaultURL);
}

std::function<void(std::string_view, std::string_view)> ConnectionArea::runtimeLogForwarder() {
    // The runtime may call the forwarder from its own context, so the entry is posted to the
    // model's executor instead of touching the model directly. Both views are copied into strings
    // first, since the text they point to may be gone when the posted work runs.
    auto executor = model_.actor().executor();
    std::weak_ptr<bool> alive = alive_;
    AppModel* model = &model_;
    return [executor, alive, model](std::string_view level, std::string_view message) {
        boost::asio::post(executor,
                          [alive, model, level = std::string(level), text = std::string(message)] {
                              if (!alive.expired()) model->addLog(level, text);
                          });
    };
}

// The order of the tests decides the phase. A live connection wins over everything and reads
// "verifying" until the background verification sets connectionVerified. A scheduled retry counts
// as "reconnecting" only while it has a due time; with a due time of 0 the phase falls through to
// "connecting" or "idle".
std::string ConnectionArea::connectionPhase() const {
    const AppState& state = model_.state();
    if (state.connected) return connectionVerified ? "connected" : "verifying";
    if (runtimeReconnectTask && reconnectDueAtMs_ > 0) return "reconnecting";
    if (state.loading && runtimeReconnectState.connectionDesired) return "connecting";
    return "idle";
}

// --- The toggle and the start-up auto-connect

Task ConnectionArea::startStop() {
    // A press during a running start or stop is dropped, because loading is raised before the
    // first await and stays up until the work is over.
    const AppState& state = model_.state();
    if (state.loading) co_return;
    // While a lost connection waits for its retry, connected is false but the user still sees a
    // connection being restored. A press then means stop, not a second start.
    const bool reconnecting =
        runtimeReconnectState.connectionDesired && runtimeReconnectState.hasEstablishedConnection;
    model_.set(&AppState::loading, true);
    if (reconnecting || state.connected) {
        // What the review prompt needs of the session, as it was before the stop.
        const bool wasConnected = state.connected;
        const auto startedAt = state.connectionStartedAt;
        // Whether an account token was present is noted before the stop and tested again after it,
        // so a sign-out that happens during the stop keeps the session from being reported as
        // ended normally.
        const bool hadToken =
            model_.signedIn() && !text::trimWhitespaceAndNewlines(state.token).empty();
        const auto node = model_.connectionDisplayNode();
        const std::string nodeName = node ? node->name : std::string();
        const ProxyMode mode = state.selectedMode;
        const ProtocolScene scene = state.selectedScene;
        const auto alive = alive_;
        // The wish to be connected is withdrawn before the stop is awaited, so the stop is not
        // taken for a lost connection that should be restored.
        cancelRuntimeConnectionIntent();
        Status stopped = co_await stopProxy();
        if (!*alive) co_return;
        const bool hasToken =
            model_.signedIn() && !text::trimWhitespaceAndNewlines(model_.state().token).empty();
        // The session counts for telemetry only if it was really up, the stop succeeded, the state
        // agrees that it is down, and a start time exists. A press that merely ends a waiting
        // retry has wasConnected false and reports nothing.
        if (stopped && wasConnected && !model_.state().connected && hadToken && hasToken &&
            startedAt) {
            const double duration =
                std::chrono::duration<double>(model_.clock().now() - *startedAt).count();
            model_.telemetry().connectionSessionEnded(duration, nodeName, mode, scene);
        }
        model_.set(&AppState::loading, false);
        co_return;
    }
    runtimeReconnectState.beginConnectionIntent();
    // An earlier failure's reason must not stand for a refusal of this attempt.
    model_.set(&AppState::errorMessage, std::string());
    co_await startProxy();
    // startProxy gives up on a required update without a message, so that automatic attempts stay
    // quiet. The reason is shown here, where the user asked for the connection by hand.
    if (requiredUpdate(model_.state())) {
        showRefusedStart(
            model_, "warn",
            localizedText(model_.state().language, UserText::connectionRequiredUpdateFirst));
    }
    model_.set(&AppState::loading, false);
}

Task ConnectionArea::startProxy() {
    // A manual start takes precedence over a connection waiting to be resumed after an update. The
    // intent is withdrawn first, and startProxy begins a new one once it has passed the update
    // gate.
    if (updateConnectionResume) cancelRuntimeConnectionIntent();
    co_await startProxy(false, std::nullopt);
}

Task ConnectionArea::startAutomaticReconnect(std::optional<std::string> restoringNodeID) {
    co_await startProxy(true, std::move(restoringNodeID));
}

void ConnectionArea::scheduleStartupAutoConnect() {
    // Session, API base and connection generation are captured at scheduling time. After the delay
    // they are compared with the current values, so signing in as someone else or starting a
    // connection in between makes this auto-connect drop out.
    StartupAutoConnectScope captured{model_.sessionGeneration(), model_.state().apiBase,
                                     runtimeConnectionGeneration()};
    CancellationHandle handle;
    startupAutoConnectTask = handle;
    spawnCancellable(model_.actor().executor(), runStartupAutoConnect(std::move(captured), handle),
                     handle);
}

Task ConnectionArea::runStartupAutoConnect(StartupAutoConnectScope captured,
                                           CancellationHandle handle) {
    const auto alive = alive_;
    try {
        // The 600 ms pause can be cut short through the handle, which is how a start made in the
        // meantime calls this one off.
        co_await model_.sharedClock()->sleep(std::chrono::milliseconds(600), handle);
    } catch (const CancellationError&) {
        co_return;
    }
    if (!*alive) co_return;
    const AppState& state = model_.state();
    // A pending resume connects even when the auto-connect setting is off, because the connection
    // was already wanted before the update.
    const bool enabled = state.autoConnect || updateConnectionResume.has_value();
    const bool canUseProxy = model_.signedIn() || state.guestAccess.has_value();
    if (!captured.permits(model_.sessionGeneration(), state.apiBase, runtimeConnectionGeneration(),
                          enabled, canUseProxy, handle.isCancelled()))
        co_return;
    // The handle has to be let go before startProxy runs. startProxy cancels whatever
    // startupAutoConnectTask holds, and at this point that would be the very coroutine it is
    // running in.
    startupAutoConnectTask.reset();
    if (!updateConnectionResume) {
        co_await startProxy(false, std::nullopt);
        co_return;
    }
    // A copy is taken, so the values used below do not depend on the member, which other code can
    // reset while this coroutine is suspended.
    const UpdateConnectionResume resume = *updateConnectionResume;
    const auto mode = proxyModeFromRawValue(text::lowercased(text::trimmed(resume.mode)));
    const auto scene = protocolSceneFromRawValue(resume.scene);
    // A resume made for another account or API base, or with a mode or scene that cannot be read,
    // is dropped from memory and from the settings. Otherwise it would come back at every launch.
    if (!resume.matches(state.email, state.apiBase) || !mode || !scene) {
        updateConnectionResume.reset();
        model_.settings().remove(UpdateConnectionResume::preferenceKey);
        co_return;
    }
    // Node, mode and scene are put in place before the start, because startProxy reads the mode
    // from the state and connectionStartBlock requires the selected node to be the one restored.
    // Mode and scene are also written to the settings, so the stored choice agrees with the state.
    model_.nodes().adoptResumedNode(resume.nodeID);
    model_.set(&AppState::selectedMode, *mode);
    model_.set(&AppState::selectedScene, *scene);
    SettingsStore& settings = model_.settings();
    settings.set("selected_mode", boost::json::value(std::string(rawValue(*mode))));
    settings.set("tavrin.protocol_scene", boost::json::value(std::string(rawValue(*scene))));
    // startProxy with automaticReconnect set does not begin an intent of its own, so the reconnect
    // state has to be prepared before the call.
    runtimeReconnectState.adoptRunningConnection();
    co_await startProxy(true, resume.nodeID);
}

// --- The connect road

Task ConnectionArea::startProxy(bool automaticReconnect,
                                std::optional<std::string> restoringNodeID) {
    // The road is left in two ways. A refusal withdraws the connection intent so that nothing
    // retries it; an attempt that has gone stale just returns and leaves the intent alone, since
    // it may belong to a newer attempt. After an await, alive is tested before any member is
    // touched.
    const auto alive = alive_;
    SubscriptionArea& subscription = model_.subscription();
    // 1. A blocked subscription is synchronised once before it is believed.
    if (model_.signedIn() && accessBlocked(subscription.currentAccessState())) {
        // The subscription is fetched again because the block may be out of date, for example
        // after a renewal. If the session changed during the fetch, the answer belongs to somebody
        // else and the attempt ends.
        const auto session = model_.sessionGeneration();
        co_await subscription.synchronizeSubscription();
        if (!*alive || model_.sessionGeneration() != session || !model_.signedIn()) co_return;
    }
    // 2-4. From here on every earlier attempt is stale.
    if (startupAutoConnectTask) startupAutoConnectTask->cancel();
    startupAutoConnectTask.reset();
    // The generation returned here identifies this attempt. Together with the session scope it is
    // compared after the awaits that follow, and a mismatch means another start, a stop or a new
    // session has taken over.
    const std::string generation = invalidateRuntimeHealthCheck();
    const UsageReportSessionScope scope = runtimeSessionScope();
    auto current = [this, &generation, &scope] {
        return isCurrentRuntimeConnection(generation, scope);
    };
    // 5-6. The update check, and a running one waited for up to its own deadline.
    co_await model_.updates().checkUpdate(true, false);
    if (!*alive) co_return;
    // The deadline uses the steady clock, so a change of the system time can neither stretch the
    // wait nor end it early. The flag is polled every 50 ms, and at the deadline the start is
    // refused rather than made without a result.
    const auto waitUntil = model_.clock().steadyNow() + updateCheckWaitLimit;
    while (updateCheckInFlight()) {
        if (!current()) co_return;
        if (model_.clock().steadyNow() >= waitUntil) {
            cancelRuntimeConnectionIntent();
            showRefusedStart(model_, "warn",
                             localizedText(model_.state().language,
                                           UserText::connectionUpdateCheckStillRunning));
            co_return;
        }
        try {
            co_await model_.sharedClock()->sleep(50ms);
        } catch (const CancellationError&) {
            co_return;
        }
        if (!*alive) co_return;
    }
    // 7-9.
    if (!current()) co_return;
    if (requiredUpdate(model_.state())) {
        cancelRuntimeConnectionIntent();
        co_return;
    }
    // An automatic reconnect works on under the intent it already has. Beginning a new one here
    // would also revive an intent that was withdrawn while the attempt was waiting.
    if (!automaticReconnect) runtimeReconnectState.beginConnectionIntent();
    // 10-12.
    const ProxyMode mode = model_.state().selectedMode;
    if (!model_.signedIn() && !model_.state().guestAccess) {
        cancelRuntimeConnectionIntent();
        model_.set(&AppState::page, TeskPage::account);
        model_.addLog("warn", localizedText(model_.state().language,
                                            UserText::connectionSignInBeforeConnecting));
        co_return;
    }
    // Guest access is refreshed before use. The attempt stops if the refresh took the access away,
    // and also if the user signed in meanwhile, since the account checks above were skipped for a
    // guest.
    if (!model_.signedIn()) {
        co_await model_.guest().refreshGuestAccess();
        if (!*alive || model_.signedIn() || !model_.state().guestAccess) co_return;
    }
    // 13.
    if (model_.signedIn()) {
        // The access state is read afresh, because step 1 may have updated it. A block that is
        // still there is now believed and ends the attempt.
        const auto access = subscription.currentAccessState();
        if (accessBlocked(access)) {
            cancelRuntimeConnectionIntent();
            subscription.showSubscriptionAccessToast(access);
            co_return;
        }
    }
    // 14-15.
    if (model_.nodes().awaitingInitialFastestSelection) {
        co_await model_.nodes().ensureInitialFastestNodeSelection();
        if (!*alive) co_return;
    }
    if (auto warning = co_await externalTunConflictWarning(mode)) {
        if (!*alive) co_return;
        cancelRuntimeConnectionIntent();
        showRefusedStart(model_, "err", *warning);
        co_return;
    }
    // 16-17.
    if (!*alive || model_.state().selectedMode != mode || !current()) co_return;
    // The flag is shared because connectionStartBlock sets it from inside the account runner,
    // while it is read here after the runner returns with no value.
    auto nodeFailure = std::make_shared<bool>(false);
    AccountRunOptions options;
    options.silent = false;
    options.reportFailure = true;
    options.allowOfflineManifestFallback = false;
    options.clearOfflineOnAuthorization = true;
    options.retryAuthentication = true;
    // The lambda is not a coroutine itself: it passes copies of its captures as by-value
    // arguments, so the running block does not depend on the lambda staying alive.
    auto work = [this, generation, scope, restoringNodeID, mode,
                 nodeFailure]() -> boost::asio::awaitable<Status> {
        return connectionStartBlock(generation, scope, restoringNodeID, mode, nodeFailure);
    };
    co_await model_.run(localizedText(model_.state().language, UserText::connectionStartFailed),
                        options, std::move(work));
    // 18.
    if (!*alive || !current() || model_.state().connected) co_return;
    if (*nodeFailure) requestNodeFailureSubscriptionRefresh();
    scheduleRuntimeReconnect();
}

// --- Starting and marking the connection

namespace {

// Holds the flag raised for the length of a scope, whether the block ends by return, error or
// exception. The flag is a member of the area, which may be destroyed while the start is
// suspended, so the destructor writes to it only if the shared alive marker still says true.
struct UsageTransition {
    UsageTransition(bool& flag, std::shared_ptr<bool> alive)
        : flag_(flag), alive_(std::move(alive)) {
        flag_ = true;
    }
    ~UsageTransition() {
        if (*alive_) flag_ = false;
    }
    // Copying is ruled out, because the first copy to be destroyed would lower the flag while the
    // start is still going on.
    UsageTransition(const UsageTransition&) = delete;
    UsageTransition& operator=(const UsageTransition&) = delete;

private:
    bool& flag_;
    std::shared_ptr<bool> alive_;
};

}  // namespace

boost::asio::awaitable<Status> ConnectionArea::connectionStartBlock(
    std::string generation, UsageReportSessionScope scope,
    std::optional<std::string> restoringNodeID, ProxyMode mode, std::shared_ptr<bool> nodeFailure) {
    const auto alive = alive_;
    // alive is tested first, since the other half uses the area itself. An attempt found stale
    // throws CancellationError instead of returning an error, so it ends as cancelled and not as a
    // failed connection.
    auto current = [&] { return *alive && isCurrentRuntimeConnection(generation, scope); };
    markStopped();
    if (model_.signedIn()) {
        Status refreshed = co_await model_.subscription().refreshManifestForConnection();
        if (!refreshed) co_return refreshed;
    } else {
        // A guest has no manifest refresh here, so the start needs one already loaded: guest
        // access must exist and "nodes" must be an array with at least one entry.
        const auto& nodes = model_.state().manifest.if_contains("nodes");
        const bool hasNodes = nodes && nodes->is_array() && !nodes->as_array().empty();
        if (!model_.state().guestAccess || !hasNodes) {
            co_return Error("GuestAccess", 1,
                            localizedText(model_.state().language,
                                          UserText::connectionGuestAuthorizationInvalid));
        }
    }
    if (!current()) throw CancellationError();
    // A restored connection goes back to its own node or not at all. If the user has picked
    // another, or the node has left the list or cannot be selected any more, the intent is
    // withdrawn so that the reconnect does not go on with a different node.
    if (restoringNodeID) {
        const auto& state = model_.state();
        const auto found =
            std::find_if(state.nodes.begin(), state.nodes.end(),
                         [&](const ProxyNode& n) { return n.id == *restoringNodeID; });
        if (state.selectedNodeId != *restoringNodeID || found == state.nodes.end() ||
            !InitialNodeSelectionPolicy::isSelectable(*found)) {
            cancelRuntimeConnectionIntent();
            throw CancellationError();
        }
    }
    // Read after the refresh, so it tells whether this start really runs on the offline manifest;
    // markConnectionUp then tries a refresh over the new connection.
    const bool wasOffline = model_.state().usingOfflineManifest;
    const std::string& language = model_.state().language;
    if (model_.state().selectedMode != mode)
        co_return startError(language, 1, UserText::connectionModeChanged);
    // The node meant for the runtime comes first, the plain selection second. Having neither is
    // marked as a node failure, which makes startProxy request a subscription refresh.
    std::optional<ProxyNode> chosen = model_.nodes().selectedRuntimeNode();
    if (!chosen) chosen = model_.nodes().selectedNode();
    if (!chosen) {
        *nodeFailure = true;
        co_return startError(language, 2, UserText::connectionNoAvailableNode);
    }
    // A copy, because the node list can be replaced during the awaits below while the name and the
    // request must keep meaning the same node.
    const ProxyNode node = *chosen;
    model_.nodes().lastAutomaticPhysicalProxy =
        ProtocolScenePolicy::automaticMonitoringBaseline(model_.state().selectedScene, node.name)
            .value_or(std::string());
    // The core starts counting from zero: a new epoch, and no usage cycle reads it until the
    // connection is marked. Lowered on every way out, a stale one included.
    UsageTransition transition(usageRuntimeTransitionInFlight, alive);
    usageRuntimeEpoch = text::uppercased(makeUUIDString());

    // From here on a failure takes the runtime down again.
    auto failed = [&](Error error) -> boost::asio::awaitable<Status> {
        // The flag is lowered before the clean-up, which awaits the stop, instead of staying up
        // until the block ends. A stale attempt leaves right after that without stopping anything,
        // since the runtime may now belong to a newer one.
        if (*alive) usageRuntimeTransitionInFlight = false;
        if (!current()) throw CancellationError();
        markStopped();
        // Clean-up gets no generation, so it takes the one in force after markStopped. Its result
        // is dropped: the caller should hear why the start failed, not how the stop went.
        if (NodeConnectionFailurePolicy::isNodeFailure(error)) *nodeFailure = true;
        (void)co_await cleanupAfterFailedStart(mode, scope, std::nullopt);
        co_return error;
    };
    Status started = co_await startConnectionRuntime(scope, mode, node);
    if (!started) co_return co_await failed(started.takeError());
    // A started core may still be using another node, so the selection is compared by name. A
    // mismatch is marked as a node failure and takes the same way out as a failed start.
    const bool applied = co_await activeNodeSelectionMatches(node.name);
    if (!applied) {
        co_return co_await failed(NodeConnectionFailurePolicy::marked(
            startError(model_.state().language, 3, UserText::connectionNodeNotApplied)));
    }
    // The connection log's capture starts with `connected` (its observer).
    if (!current()) throw CancellationError();
    // The system proxy comes last, so applications are not pointed at the mixed port before the
    // core runs with the right node. If it cannot be set, the runtime is taken down again.
    if (mode != ProxyMode::tun) {
        Status enabled = co_await enableConnectionSystemProxy(model_.state().mixedPort);
        if (!enabled) co_return co_await failed(enabled.takeError());
    }
    usageRuntimeTransitionInFlight = false;
    if (!current()) throw CancellationError();
    co_await markConnectionUp(node, mode, wasOffline, generation, scope);
    co_return Status{};
}

boost::asio::awaitable<void> ConnectionArea::markConnectionUp(
    const ProxyNode& node, ProxyMode mode, bool wasOffline, const std::string& generation,
    const UsageReportSessionScope& scope) {
    const auto alive = alive_;
    // The node snapshot is set before connected, so whatever reacts to connected already finds the
    // node that belongs to it.
    model_.set(&AppState::connectedNodeSnapshot, std::optional<ProxyNode>(node));
    model_.set(&AppState::connected, true);
    model_.set(&AppState::connectionStartedAt,
               std::optional<std::chrono::system_clock::time_point>(model_.clock().now()));
    // The runtime counts as started here, not yet as established; that follows in
    // runBackgroundVerification, once traffic has been seen to pass.
    runtimeReconnectState.markRuntimeStarted();
    connectionVerified = false;
    co_await sampleLocalTrafficRates();
    if (!*alive || !isCurrentRuntimeConnection(generation, scope)) throw CancellationError();
    const std::string& language = model_.state().language;
    model_.addLog("ok", localizedText(language, UserText::connectionConnectedToPrefix) + node.name);
    verifyStartedProxyInBackground(mode, node.name, scope);
    auto executor = model_.actor().executor();
    if (wasOffline) {
        // The lambdas spawned here capture nothing and take the model and the marker as
        // parameters. Parameters live in the coroutine's own frame, while captures would vanish
        // with the lambda when this function returns. The marker is tested before the model is
        // used.
        auto refresh = [](AppModel* model, std::shared_ptr<bool> live) -> Task {
            if (*live) (void)co_await model->subscription().refreshManifestForConnection();
        };
        boost::asio::co_spawn(executor, refresh(&model_, alive), boost::asio::detached);
    }
    if (mode == ProxyMode::rule && model_.signedIn()) {
        // Not awaited: the core starts with the cached rules, and a newer revision is applied to
        // the running core by the refresh itself, so the connect never waits on the service.
        auto routing = [](AppModel* model, std::shared_ptr<bool> live) -> Task {
            if (*live) co_await model->routing().refreshRoutingBeforeRuleMode();
        };
        boost::asio::co_spawn(executor, routing(&model_, alive), boost::asio::detached);
    }
    // The usage report follows the marking by 5 s, even when the connection ended meanwhile.
    auto report = [](AppModel* model, std::shared_ptr<bool> live) -> Task {
        try {
            co_await model->sharedClock()->sleep(std::chrono::seconds(5));
        } catch (const CancellationError&) {
        }
        if (*live) co_await model->telemetry().reportUsage(true);
    };
    boost::asio::co_spawn(executor, report(&model_, alive), boost::asio::detached);
}

// --- Failed-start clean-up

boost::asio::awaitable<bool> ConnectionArea::cleanupAfterFailedStart(
    ProxyMode mode, std::optional<UsageReportSessionScope> scope,
    std::optional<std::string> connectionGeneration) {
    // A caller that names no scope or generation cleans up for the connection of this moment. The
    // result is true only if the stop succeeded and that connection is still the current one;
    // false covers a failed stop as well as one overtaken by a newer attempt.
    const UsageReportSessionScope token = scope ? *scope : runtimeSessionScope();
    const std::string generation =
        connectionGeneration ? *connectionGeneration : runtimeConnectionGeneration();
    const auto alive = alive_;
    // Handed to the stop as its preparation: in TUN mode a privileged start that is still pending
    // is cancelled, so it cannot bring the runtime up after the stop.
    auto beforeStop = [this, mode, alive]() -> boost::asio::awaitable<void> {
        if (mode != ProxyMode::tun || !*alive) co_return;
        co_await cancelPrivilegedTunStartup();
        model_.addLog(
            "warn", localizedText(model_.state().language, UserText::connectionTunStartupCleanup));
    };
    Status stopped;
    try {
        stopped = co_await stopRuntimeUsingActualPrivilege(token, generation, beforeStop);
    } catch (const CancellationError&) {
        co_return false;
    }
    if (!*alive) co_return false;
    if (stopped) {
        // The stop worked, but if another connection has taken over, connected now describes that
        // one and must not be cleared.
        if (!isCurrentRuntimeConnection(generation, token)) co_return false;
        model_.set(&AppState::connected, false);
        co_return true;
    }
    // After a failed stop the state follows what is really running instead of assuming the runtime
    // is down, so the user can still see a connection that would not stop.
    const bool running = co_await isRuntimeRunning();
    if (!*alive || !isCurrentRuntimeConnection(generation, token)) co_return false;
    model_.set(&AppState::connected, running);
    // Only the restore itself, which takes the system-proxy lock on its own.
    co_await cleanupSystemProxy(model_.state().mixedPort);
    model_.addLog("warn", localizedText(model_.state().language,
                                        UserText::connectionBackgroundStopIncompletePrefix) +
                              stopped.error().localizedDescription);
    co_return false;
}

// --- Background verification

void ConnectionArea::verifyStartedProxyInBackground(ProxyMode mode,
                                                    std::optional<std::string> nodeName,
                                                    UsageReportSessionScope scope) {
    // One verification runs at a time: the previous one is cancelled and its handle replaced. The
    // generation is read now, before the coroutine is scheduled, so it names the connection just
    // marked and not a later one.
    if (runtimeHealthCheckTask) runtimeHealthCheckTask->cancel();
    const std::string generation = runtimeConnectionGeneration();
    CancellationHandle handle;
    runtimeHealthCheckTask = handle;
    spawnCancellable(
        model_.actor().executor(),
        runBackgroundVerification(mode, std::move(nodeName), std::move(scope), generation, handle),
        handle);
}

// Tests the node, then the traffic, marks the connection as verified and goes on to watch it. A
// failure in any of these stages leaves the try block and meets the same ending: the runtime is
// stopped, the user is told and a reconnect is planned. Cancellation or a connection that is no
// longer current ends the task without any of this.
Task ConnectionArea::runBackgroundVerification(ProxyMode mode, std::optional<std::string> nodeName,
                                               UsageReportSessionScope scope,
                                               std::string generation, CancellationHandle handle) {
    const auto alive = alive_;
    auto isCurrent = [&] {
        return *alive && isCurrentRuntimeConnection(generation, scope, &handle) &&
               model_.state().connected && model_.state().selectedMode == mode;
    };
    bool nodeFailed = false;
    std::optional<Error> failure;
    try {
        if (!isCurrent()) co_return;
        if (nodeName && !nodeName->empty()) {
            Status probed = co_await probeConnectedNode(*nodeName);
            if (!probed) {
                // Only the node probe blames the node. A failed traffic test or periodic check
                // leaves the flag down, so no subscription refresh is requested for them.
                nodeFailed = true;
                throw probed.takeError();
            }
            if (!isCurrent()) co_return;
        }
        Status traffic = co_await verifyConnectionTraffic(mode);
        if (!traffic) throw traffic.takeError();
        if (!isCurrent()) co_return;
        const std::string& language = model_.state().language;
        if (mode == ProxyMode::tun) {
            model_.addLog("ok", localizedText(language, UserText::connectionTunRouting));
        } else {
            model_.addLog("ok", localizedText(language, UserText::connectionMixedPortCheckPassed,
                                              {{"mode", localizedModeLabel(mode)}}));
        }
        markRuntimeConnectionEstablished();
        connectionVerified = true;
        // connectionVerified is a plain member and not part of AppState, so setting it announces
        // nothing; the push carries the change of phase from "verifying" to "connected".
        model_.requestSnapshotPush();
        model_.telemetry().recordActivationInBackground(
            ClientActivationMilestone::firstConnectionSuccess);
        if (model_.guestActive()) {
            // Not awaited: the service hears of a confirmed guest connection once per API base.
            auto note = [](AppModel* model, std::shared_ptr<bool> live) -> Task {
                if (*live)
                    (void)co_await model->guest().submitGuestLifecycleEvent(
                        GuestLifecycleEventType::authenticatedConnectionSuccess, {});
            };
            boost::asio::co_spawn(model_.actor().executor(), note(&model_, alive_),
                                  boost::asio::detached);
        }

        // The periodic check, with one retry 10 s after a miss.
        while (!handle.isCancelled()) {
            // One miss does not end the connection. A check 60 s into the round fails, 10 s later
            // it is repeated, and a second miss counts. With up to 7 s for each request, a dead
            // connection is noticed at most about 84 s after the round began.
            co_await model_.sharedClock()->sleep(std::chrono::seconds(60), handle);
            if (!isCurrent()) co_return;
            const std::string target = healthCheckTarget();
            const bool viaProxy = mode != ProxyMode::tun;
            Status checked = co_await diagnoseConnectionHTTP(target, viaProxy);
            if (!checked) {
                co_await model_.sharedClock()->sleep(std::chrono::seconds(10), handle);
                if (!isCurrent()) co_return;
                checked = co_await diagnoseConnectionHTTP(target, viaProxy);
            }
            if (!isCurrent()) co_return;
            // If the target was changed while the request ran, the result says nothing about the
            // new one; it is ignored and the next round asks the new target.
            if (healthCheckTarget() != target || checked) continue;
            throw Error("Runtime", 21, checked.error().localizedDescription);
        }
        co_return;
    } catch (const CancellationError&) {
        co_return;
    } catch (const Error& error) {
        // The error is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the clean-up below has to await the stop.
        failure = error;
    }
    if (!isCurrent()) co_return;
    LatestOperationGate& gate = model_.accountRunner().loadingGate();
    // The ticket marks this clean-up as the latest loading operation. At the end loading is
    // lowered only if the ticket still holds, so a newer operation keeps its own loading state.
    const std::uint64_t ticket = gate.begin();
    model_.set(&AppState::loading, true);
    model_.set(&AppState::connected, false);
    // A connection that failed on the offline manifest also discards that manifest, so the
    // reconnect does not build on the same stored data again.
    if (model_.state().usingOfflineManifest) {
        model_.subscription().clearOfflineArtifacts();
        model_.addLog("warn", localizedText(model_.state().language,
                                            UserText::connectionOfflineHealthInvalidated));
    }
    // The generation is passed on explicitly, unlike after a failed start, so the clean-up stays
    // bound to the connection that was verified even if another has begun.
    const bool stopped = co_await cleanupAfterFailedStart(mode, scope, generation);
    if (!*alive) co_return;
    // isCurrent cannot be used any more: it requires connected, which was cleared above.
    // Generation and scope alone decide whether the message and the reconnect still concern the
    // present connection.
    if (isCurrentRuntimeConnection(generation, scope)) {
        const std::string& language = model_.state().language;
        const std::string message =
            stopped ? localizedText(language, UserText::connectionHealthFailedPrefix) +
                          failure->localizedDescription
                    : localizedText(language, UserText::connectionHealthFailedNotStopped);
        model_.showToast("err", message);
        if (nodeFailed) requestNodeFailureSubscriptionRefresh();
        scheduleRuntimeReconnect();
    }
    if (gate.finish(ticket)) model_.set(&AppState::loading, false);
}

}  // namespace tavrin
