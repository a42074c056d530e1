// The routing scope, the revision checks and the acceptance of snapshots from the service.
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace tavrin {

namespace asio = boost::asio;

namespace {

// A token refresh, then a new check; or the end of the session when the refresh is refused for
// good. Not the caller's child: it outlives the request that failed.
Task recoverAfterUnauthorized(std::weak_ptr<bool> alive, AppModel* model,
                              std::uint64_t generation) {
    if (alive.expired()) co_return;
    Status refreshed;
    try {
        refreshed = co_await model->session().refreshAccessToken();
    } catch (const CancellationError&) {
        co_return;
    }
    if (alive.expired()) co_return;
    if (refreshed) {
        co_await model->routing().pollRoutingRevision();
        co_return;
    }
    if (model->sessionGeneration() != generation || !model->signedIn()) co_return;
    if (!AccountSession::isTerminalAuthError(refreshed.error()) &&
        !model->state().refreshToken.empty())
        co_return;
    model->account().terminateSession(AccountArea::sessionEndedText(model->state().language));
}

}  // namespace

RoutingArea::RoutingArea(AppModel& model)
    : FeatureArea(model),
      routingCache(model.settings()),
      applicationRoutingStore(model.settings()) {}

RoutingArea::~RoutingArea() {
    *alive_ = false;
}

void RoutingArea::setApplicationDiscovery(std::shared_ptr<ApplicationDiscovery> discovery) {
    discovery_ = std::move(discovery);
    scheduleIconRefresh();
}

RoutingRequestScope RoutingArea::routingRequestScope() const {
    const AppState& s = model_.state();
    return RoutingRequestScope::make(routingEpoch, s.email, s.apiBase, s.token);
}

bool RoutingArea::scopeChanged(const RoutingRequestScope& scope) const {
    return !(scope == routingRequestScope());
}

void RoutingArea::setSyncState(std::string state) {
    model_.set(&AppState::routingSyncState, std::move(state));
}

void RoutingArea::markRoutingFeedFailed() {
    setSyncState("stale-cache");
}

void RoutingArea::toast(std::string level, std::string message) {
    model_.showToast(std::move(level), std::move(message));
}

APIClient RoutingArea::routingAPI(const RoutingRequestScope& scope) const {
    const APIClient current = model_.api();
    return APIClient(scope.apiBase, scope.token, current.deviceId(), current.language(),
                     current.session());
}

void RoutingArea::advanceRoutingScope(bool loadCache) {
    ++routingEpoch;
    model_.set(&AppState::routingPreview, boost::json::object{});
    model_.messages().clearCapturedLogs();
    const AppState& s = model_.state();
    std::optional<AccountRoutingSnapshot> cached;
    if (loadCache) cached = routingCache.load(s.apiBase, s.email);
    AccountRoutingSnapshot snapshot = cached ? std::move(*cached) : AccountRoutingSnapshot::empty();
    routingHighestSeenRevision = snapshot.revision;
    model_.set(&AppState::routing, std::move(snapshot));
    setSyncState("offline-cache");
}

void RoutingArea::showGuestRouting() {
    if (model_.guestRoutingBusy) return;
    auto cached = routingCache.load(model_.state().apiBase, AccountRoutingCache::guestAccount);
    model_.set(&AppState::routing, cached ? std::move(*cached) : AccountRoutingSnapshot::empty());
    setSyncState("local");
}

AccountRoutingSnapshot RoutingArea::routingForRuntime() const {
    AccountRoutingSnapshot routing = model_.state().routing;
    routing.applicationRules =
        ApplicationRoutingPolicy::normalize(model_.state().applicationRoutingRules);
    return routing;
}

std::vector<ApplicationRoutingRule> RoutingArea::loadApplicationRoutingRules() {
    // The loaded rules are stored before the refresh runs.
    scheduleIconRefresh();
    return applicationRoutingStore.load();
}

Task RoutingArea::pollRoutingRevision() {
    co_await runRevisionCheck(false);
}

Task RoutingArea::retryRoutingSync() {
    // Only where a sync failed or an apply was put back: an edit or a check under way, the
    // synced rules and the guest's own rules have nothing to retry.
    const std::string& state = model_.state().routingSyncState;
    if (state != "saved-local-apply-failed" && state != "stale-cache" && state != "offline-cache")
        co_return;
    co_await runRevisionCheck(false);
}

Task RoutingArea::refreshRoutingBeforeRuleMode() {
    co_await runRevisionCheck(true);
}

Task RoutingArea::runRevisionCheck(bool beforeRuleMode) {
    if (!model_.signedIn()) co_return;
    std::weak_ptr<bool> alive = alive_;
    const RoutingRequestScope scope = routingRequestScope();
    if (beforeRuleMode) setSyncState("syncing");
    const APIClient api = model_.api();
    Error failure;
    bool failed = false;
    try {
        auto answer = co_await api.request("/me/routing-rules/revision?known_revision=" +
                                           std::to_string(model_.state().routing.revision));
        if (alive.expired() || scopeChanged(scope)) co_return;
        if (!answer) {
            failure = answer.takeError();
            failed = true;
        } else if (json::boolValue(answer->if_contains("changed"))) {
            Status fetched = co_await refreshRoutingSnapshot(true, scope);
            if (alive.expired()) co_return;
            if (!fetched) {
                failure = fetched.error();
                failed = true;
            }
        } else {
            setSyncState("synced");
        }
    } catch (const CancellationError&) {
        co_return;
    }
    if (!failed || scopeChanged(scope)) co_return;
    if (handleRoutingUnauthorized(failure, scope)) co_return;
    const std::string& language = model_.state().language;
    if (beforeRuleMode) {
        setSyncState("offline-cache");
        model_.addLog("warn", localizedText(language, UserText::routingOffline));
    } else {
        setSyncState("stale-cache");
        model_.addLog("warn", localizedText(language, UserText::routingSyncFailed));
    }
}

asio::awaitable<Status> RoutingArea::refreshRoutingSnapshot(
    bool reapplyIfConnected, std::optional<RoutingRequestScope> givenScope) {
    const RoutingRequestScope scope = givenScope ? *givenScope : routingRequestScope();
    if (scopeChanged(scope)) throw CancellationError();
    std::weak_ptr<bool> alive = alive_;
    const APIClient api = routingAPI(scope);
    setSyncState("syncing");
    AccountRoutingSnapshot previous = model_.state().routing;
    auto reply = co_await api.request(std::string("/me/routing-rules"));
    if (alive.expired()) throw CancellationError();
    if (!reply) co_return reply.takeError();
    AccountRoutingSnapshot snapshot = AccountRoutingSnapshot::from(*reply);
    if (scopeChanged(scope)) throw CancellationError();
    const std::int64_t fetched = snapshot.revision;
    const std::int64_t highestSeen = routingHighestSeenRevision;
    auto accepted = co_await acceptRoutingSnapshot(std::move(snapshot), std::move(previous),
                                                   reapplyIfConnected, scope);
    if (!accepted) co_return accepted.takeError();
    // The service's own routing is older than ours (its state went back): the routing in force
    // stays, and the fetch counts as failed, so that the caller settles the state instead of
    // leaving it "syncing" for good.
    if (!*accepted && fetched < highestSeen) {
        const std::string& language = model_.state().language;
        co_return Error("RoutingSync", 1,
                        localizedText(language, UserText::routingOlderIgnoredBefore) +
                            std::to_string(fetched) +
                            localizedText(language, UserText::routingOlderIgnoredAfter));
    }
    co_return Status{};
}

asio::awaitable<Result<bool>> RoutingArea::acceptRoutingSnapshot(AccountRoutingSnapshot snapshot,
                                                                 AccountRoutingSnapshot previous,
                                                                 bool reapplyIfConnected,
                                                                 RoutingRequestScope scope) {
    if (scopeChanged(scope)) throw CancellationError();
    // The page's and the cache's snapshots never carry per-application rules.
    snapshot.applicationRules.clear();
    const std::int64_t revision = snapshot.revision;
    const std::string& language = model_.state().language;
    if (revision < routingHighestSeenRevision) {
        model_.addLog("info", localizedText(language, UserText::routingOlderIgnoredBefore) +
                                  std::to_string(revision) +
                                  localizedText(language, UserText::routingOlderIgnoredAfter));
        co_return false;
    }
    routingHighestSeenRevision = revision;
    model_.set(&AppState::routing, snapshot);
    routingCache.save(snapshot, scope.apiBase, scope.account);

    const AppState& s = model_.state();
    if (!reapplyIfConnected || !s.connected || s.selectedMode != ProxyMode::rule) {
        setSyncState("synced");
        co_return true;
    }
    std::weak_ptr<bool> alive = alive_;
    // Whether the apply found the rule-mode connection still there when its turn came.
    auto applied = std::make_shared<bool>(false);
    auto restored = std::make_shared<bool>(false);
    const auto newest = [this, revision] {
        return routingHighestSeenRevision == revision &&
               model_.state().routing.revision == revision;
    };
    auto operation = [this, alive, applied, restored, newest, snapshot, previous,
                      scope]() -> asio::awaitable<Status> {
        if (alive.expired()) throw CancellationError();
        const AppState& now = model_.state();
        if (!now.connected || now.selectedMode != ProxyMode::rule) co_return Status{};
        *applied = true;
        Status outcome = co_await reapplyConnectedRuleMode(snapshot, ProxyMode::rule);
        if (alive.expired()) throw CancellationError();
        // Put back within this apply's turn: the next apply in the queue reads the routing in
        // force when it starts, and must not load the rules that failed here.
        if (!outcome && newest() && !scopeChanged(scope)) {
            restoreRoutingAfterApplyFailure(previous, scope);
            *restored = true;
        }
        co_return outcome;
    };
    Status outcome = co_await routingApplyCoordinator.apply(revision, std::move(operation));
    if (alive.expired() || scopeChanged(scope)) throw CancellationError();
    if (outcome) {
        if (!newest()) co_return false;
        setSyncState("synced");
        if (*applied)
            model_.addLog("ok",
                          localizedText(model_.state().language, UserText::routingHotReloaded));
        co_return true;
    }
    if (!*restored) co_return false;
    co_return Error("RoutingApply", 1, outcome.error().localizedDescription);
}

void RoutingArea::restoreRoutingAfterApplyFailure(const AccountRoutingSnapshot& previous,
                                                  const RoutingRequestScope& scope) {
    if (scopeChanged(scope)) return;
    model_.set(&AppState::routing, previous);
    routingCache.save(previous, scope.apiBase, scope.account);
    setSyncState("saved-local-apply-failed");
    model_.addLog("warn", localizedText(model_.state().language, UserText::routingApplyFailed));
}

bool RoutingArea::handleRoutingUnauthorized(const Error& error, const RoutingRequestScope& scope) {
    if (scopeChanged(scope)) return false;
    if (error.code != 401) return false;
    const std::uint64_t generation = model_.sessionGeneration();
    std::weak_ptr<bool> alive = alive_;
    asio::co_spawn(model_.actor().executor(), recoverAfterUnauthorized(alive, &model_, generation),
                   asio::detached);
    return AccountSession::isTerminalAuthError(error);
}

}  // namespace tavrin
