/*
 * Gives a user who is not signed in time-limited access and keeps it renewed. An authorization
 * comes from the cache or the service, is saved if new, and is then published to the model, which
 * also schedules the next refresh and a delayed toast. A failed renewal ends in
 * disableGuestAccess, which stops the connection and empties the guest state. Since the session
 * can change during any await, results are checked against a captured scope and a shared alive
 * flag before use. Signing in makes the guest operations step aside.
 */
#include "TAVRINMac/model/areas/GuestArea.hpp"

#include "TAVRINMac/guest/MacGuestAccessService.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/system/MachineIdentity.hpp"
#include "platform/system/OSVersion.hpp"
#include "tavrin/DeploymentValues.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>
#include <vector>

namespace tavrin {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

}  // namespace

GuestArea::GuestArea(AppModel& model) : FeatureArea(model) {}

// Running coroutines hold their own copy of the flag's pointer, so they can still read it after
// the area is gone. Cancelling the handles also wakes the two sleeping tasks early.
GuestArea::~GuestArea() {
    *alive_ = false;
    if (guestRefreshTask_) guestRefreshTask_->cancel();
    if (guestToastTask_) guestToastTask_->cancel();
}

// The generated gss_ identifier is made once per service, so all calls through the same service
// share it. The system version is joined from its three numbers, so 14, 5 and 0 give 14.5.0.
std::shared_ptr<MacGuestAccessService> GuestArea::makeService() {
    const auto version = platform::currentOSVersion();
    MacGuestAccessService::Dependencies dependencies;
    dependencies.secrets = model_.secrets();
    dependencies.defaults = model_.sharedSettings();
    dependencies.transport = model_.api().session().transport;
    dependencies.clock = model_.sharedClock();
    dependencies.osVersion = std::to_string(version.major) + "." + std::to_string(version.minor) +
                             "." + std::to_string(version.patch);
    dependencies.architecture = platform::releaseArchitecture();
    dependencies.timezone = platform::currentTimeZoneIdentifier();
    return std::make_shared<MacGuestAccessService>(
        model_.connection().appVersion(), "gss_" + text::asciiLowercased(makeUUIDString()),
        deployment::guestCapabilityPublicKey, deployment::guestCapabilityKeyID,
        deployment::guestCapabilityIssuer, std::move(dependencies));
}

// Built at first use. The reference is enough for synchronous calls; code that awaits copies
// service_ as well, so that the service outlives the area if need be.
MacGuestAccessService& GuestArea::service() {
    if (!service_) service_ = makeService();
    return *service_;
}

// Taken before a request and compared afterwards: a new session generation or another API base
// makes the answer stale.
GuestAccessRefreshScope GuestArea::currentScope() const {
    return GuestAccessRefreshScope(model_.sessionGeneration(), model_.state().apiBase);
}

// With requiresGuestAccess false the guest condition counts as met, as at the start when nothing
// is held yet. With true, guest access must still be present when the answer arrives.
bool GuestArea::isCurrentGuestRefresh(const GuestAccessRefreshScope& scope,
                                      bool requiresGuestAccess) const {
    return scope.permits(model_.sessionGeneration(), model_.state().apiBase, model_.signedIn(),
                         !requiresGuestAccess || model_.state().guestAccess.has_value(), false);
}

// Tries the cache first and asks the service only if no usable copy is found. A copy that loads
// but is no longer usable at the current time also leads to a new request.
Task GuestArea::bootstrapGuestAccess() {
    if (model_.signedIn()) co_return;
    const auto scope = currentScope();
    auto alive = alive_;
    bool deleted = false;
    auto cached = service().loadCachedAuthorization(&deleted);
    if (cached && *cached && (*cached)->isLocallyUsable(model_.clock().now())) {
        applyGuestAuthorization(std::move(**cached));
        co_return;
    }
    // A cached copy that failed its check again is gone now; capabilities last minutes, so
    // that is the usual case at a start, and a new authorization is asked for.
    if (!cached && !deleted) {
        // The cache could not be read and was not removed either, so no new authorization is
        // requested. No toast is shown, because the user has not lost anything yet.
        if (isCurrentGuestRefresh(scope, false)) co_await disableGuestAccess(cached.error(), false);
        co_return;
    }
    service();
    auto guestService = service_;
    const auto monitoring = guestService->monitoringContext(
        model_.state().language, model_.state().activationTelemetryEnabled);
    const std::string base = model_.state().apiBase;
    // Captures the service and plain copies, not the area, so the request can finish even if the
    // area is destroyed while it runs.
    auto operation = [guestService, base, monitoring]() {
        return guestService->authorize(base, 0, monitoring);
    };
    auto result = co_await withMacGuestAuthorizationDeadline(model_.actor().executor(),
                                                             model_.sharedClock(), operation);
    // The alive flag has to come first, because the scope check reads the area's members. An
    // outdated answer is dropped before it can be saved.
    if (!*alive || !isCurrentGuestRefresh(scope, false)) co_return;
    if (result) {
        // Saved before it is applied: if the save fails, access is switched off instead of running
        // on an authorization that was not stored.
        if (auto saved = guestService->save(*result); !saved) {
            co_await disableGuestAccess(saved.error(), false);
            co_return;
        }
        applyGuestAuthorization(std::move(*result));
        co_return;
    }
    co_await disableGuestAccess(result.error(), false);
}

// Works only while guest access is held. It sends the configuration version already held, where
// the first request sends 0.
Task GuestArea::refreshGuestAccess() {
    if (model_.signedIn() || !model_.state().guestAccess) co_return;
    const auto scope = currentScope();
    auto alive = alive_;
    service();
    auto guestService = service_;
    const auto monitoring = guestService->monitoringContext(
        model_.state().language, model_.state().activationTelemetryEnabled);
    const std::string base = model_.state().apiBase;
    // Copied before the await, since guestAccess may be replaced or cleared while the request is
    // under way.
    const std::int64_t version = model_.state().guestAccess->configVersion;
    auto operation = [guestService, base, version, monitoring]() {
        return guestService->authorize(base, version, monitoring);
    };
    auto result = co_await withMacGuestAuthorizationDeadline(model_.actor().executor(),
                                                             model_.sharedClock(), operation);
    if (!*alive || !isCurrentGuestRefresh(scope, true)) co_return;
    if (result) {
        if (auto saved = guestService->save(*result); !saved) {
            co_await disableGuestAccess(saved.error(), true);
            co_return;
        }
        applyGuestAuthorization(std::move(*result));
        co_return;
    }
    // A failed refresh ends the access at once, even if the held capability has time left; this
    // time the user is told.
    co_await disableGuestAccess(result.error(), true);
}

// Publishes one authorization to all the state that depends on it. The sign-in check keeps guest
// data from overwriting an account's, and the new nodes are set before the initial selection is
// prepared.
void GuestArea::applyGuestAuthorization(GuestAuthorization authorization) {
    if (model_.signedIn()) return;
    model_.set(&AppState::guestAccess, authorization);
    model_.routing().showGuestRouting();
    model_.set(&AppState::manifest, authorization.runtimeManifest);
    std::vector<ProxyNode> nodes;
    nodes.reserve(authorization.displayNodes.size());
    for (const auto& node : authorization.displayNodes) nodes.push_back(ProxyNode::from(node, ""));
    model_.set(&AppState::nodes, std::move(nodes));
    (void)model_.nodes().prepareInitialNodeSelection();
    const auto& subscription =
        json::asObject(authorization.runtimeManifest.if_contains("subscription"));
    model_.set(&AppState::dashboard, boost::json::object{{"subscription", subscription}});
    model_.set(&AppState::subscriptionDetail, subscription);
    scheduleGuestRefresh(authorization);
    scheduleGuestToast(authorization);
}

// Refreshes ten seconds before expiry, at least one second from now, and no later than the
// metering interval. With an interval of 60, 300 seconds left give 60, 45 left give 35, and 5 left
// give 1.
std::chrono::seconds GuestArea::refreshDelay(const GuestAuthorization& authorization,
                                             std::chrono::system_clock::time_point now) {
    const auto left = std::chrono::duration_cast<seconds>(authorization.capabilityExpiresAt - now);
    const seconds metering(authorization.meteringIntervalSeconds);
    return std::min(std::max(left - seconds(10), seconds(1)), metering);
}

// Cancelling the previous handle first keeps a single refresh pending, however often an
// authorization is applied.
void GuestArea::scheduleGuestRefresh(const GuestAuthorization& authorization) {
    if (guestRefreshTask_) guestRefreshTask_->cancel();
    CancellationHandle handle;
    guestRefreshTask_ = handle;
    asio::co_spawn(model_.actor().executor(),
                   runRefreshAfter(refreshDelay(authorization, model_.clock().now()), handle),
                   asio::detached);
}

Task GuestArea::runRefreshAfter(std::chrono::seconds delay, CancellationHandle handle) {
    auto alive = alive_;
    auto clock = model_.sharedClock();
    try {
        co_await clock->sleep(delay, handle);
    } catch (const CancellationError&) {
        co_return;
    }
    // The cancellation may arrive after the sleep has ended but before this line runs, so it is
    // checked again.
    if (!*alive || handle.isCancelled()) co_return;
    // The refresh will cancel this very handle when it schedules its successor. That does not
    // interrupt it, because the handle is not consulted after this point.
    co_await refreshGuestAccess();
}

void GuestArea::scheduleGuestToast(const GuestAuthorization& authorization) {
    if (guestToastTask_) guestToastTask_->cancel();
    CancellationHandle handle;
    guestToastTask_ = handle;
    asio::co_spawn(model_.actor().executor(), runToastAfter(authorization, handle), asio::detached);
}

Task GuestArea::runToastAfter(GuestAuthorization authorization, CancellationHandle handle) {
    auto alive = alive_;
    auto clock = model_.sharedClock();
    try {
        co_await clock->sleep(seconds(5), handle);
    } catch (const CancellationError&) {
        co_return;
    }
    if (!*alive || handle.isCancelled()) co_return;
    const auto& held = model_.state().guestAccess;
    // Shows the toast only if the authorization it was scheduled for is still the one held; the
    // expiry time serves to tell them apart.
    if (!held || held->capabilityExpiresAt != authorization.capabilityExpiresAt ||
        model_.signedIn())
        co_return;
    const std::string today = OfflineAccessDate::format(model_.clock().now()).substr(0, 10);
    // At most one toast a day: the day is stored just before showing, so later authorizations on
    // the same day stay quiet, also after a restart.
    if (model_.settings().optionalString(toastDayKey) == today) co_return;
    model_.settings().set(toastDayKey, boost::json::value(today));
    const std::string language = model_.state().language;
    model_.showToast("info", toastMessage(authorization, language), true,
                     localizedText(language, UserText::guestSignInAction), "account");
}

std::string GuestArea::toastMessage(const GuestAuthorization& authorization,
                                    std::string_view language) {
    const std::string traffic =
        authorization.trafficQuota().isUnlimited()
            ? localizedText(language, UserText::guestUnlimitedTraffic)
            : json::formatBytes(static_cast<double>(authorization.trafficLimitBytes)) + " traffic";
    // The limit counts bits and the display bytes, hence the division: 8000000 becomes 1000000
    // bytes per second before formatting. Zero or less reads as unlimited.
    const std::string bandwidth =
        authorization.bandwidthLimitBps > 0
            ? json::formatBytes(static_cast<double>(authorization.bandwidthLimitBps) / 8) +
                  "/s bandwidth"
            : localizedText(language, UserText::guestUnlimitedBandwidth);
    return localizedText(language, UserText::guestToastTitle) + " · " + traffic + " · " + bandwidth;
}

// Ends guest access in a fixed order: pending intents and timers first, then the cached copy, the
// running proxy and the published state. The result of the stop is ignored, so access ends even if
// the proxy does not stop.
Task GuestArea::disableGuestAccess(Error error, bool showMessage) {
    if (model_.signedIn()) co_return;
    auto alive = alive_;
    model_.connection().cancelRuntimeConnectionIntent();
    if (guestRefreshTask_) guestRefreshTask_->cancel();
    if (guestToastTask_) guestToastTask_->cancel();
    (void)service().deleteCachedAuthorization();
    if (model_.state().connected) {
        (void)co_await model_.connection().stopProxy();
        // A sign-in may have completed while the proxy was stopping; clearing the state now would
        // wipe the new account's data.
        if (!*alive || model_.signedIn()) co_return;
    }
    model_.set(&AppState::guestAccess, std::nullopt);
    model_.set(&AppState::manifest, boost::json::object());
    model_.set(&AppState::nodes, std::vector<ProxyNode>());
    model_.set(&AppState::selectedNodeId, std::string());
    model_.set(&AppState::dashboard, boost::json::object());
    model_.set(&AppState::subscriptionDetail, boost::json::object());
    model_.set(&AppState::page, TeskPage::account);
    model_.addLog("warn", "Guest access stopped: " + error.localizedDescription);
    if (showMessage) {
        const std::string language = model_.state().language;
        model_.showToast("warn", localizedText(language, UserText::guestStopMessage), true,
                         localizedText(language, UserText::guestSignInAction), "account");
    }
}

// Only forgets the authorization and its timers. The proxy, manifest and nodes are left untouched,
// unlike in disableGuestAccess.
void GuestArea::clearGuestAccessCache() {
    if (guestRefreshTask_) guestRefreshTask_->cancel();
    if (guestToastTask_) guestToastTask_->cancel();
    // Without a secret store the service is not even created here.
    if (model_.secrets()) (void)service().deleteCachedAuthorization();
    model_.set(&AppState::guestAccess, std::nullopt);
}

boost::asio::awaitable<bool> GuestArea::submitGuestLifecycleEvent(
    GuestLifecycleEventType type, std::map<std::string, std::string> metadata) {
    auto& s = service();
    // Keeps the service alive during the await, even if the area is destroyed meanwhile.
    auto keep = service_;
    const auto monitoring =
        s.monitoringContext(model_.state().language, model_.state().activationTelemetryEnabled);
    co_return co_await keep->recordLifecycleEvent(model_.state().apiBase, monitoring, type,
                                                  std::move(metadata));
}

namespace {

// Started detached, so the area may be gone before the first line runs; the flag is checked before
// the pointer is used. The event's result is dropped, so a failed report does not disturb the
// user.
Task runNote(std::shared_ptr<bool> alive, GuestArea* area, GuestLifecycleEventType type,
             std::map<std::string, std::string> metadata) {
    if (!*alive) co_return;
    (void)co_await area->submitGuestLifecycleEvent(type, std::move(metadata));
}

}  // namespace

// Reports only for an active guest; otherwise the event is dropped and not kept for later.
void GuestArea::startNote(GuestLifecycleEventType type,
                          std::map<std::string, std::string> metadata) {
    if (model_.signedIn() || !model_.state().guestAccess) return;
    asio::co_spawn(model_.actor().executor(), runNote(alive_, this, type, std::move(metadata)),
                   asio::detached);
}

void GuestArea::noteGuestLoginEntry(std::string entryPoint) {
    startNote(GuestLifecycleEventType::loginEntryView, {{"entry_point", std::move(entryPoint)}});
}

void GuestArea::noteGuestRegistrationStarted(std::string entryPoint) {
    startNote(GuestLifecycleEventType::registrationStarted,
              {{"entry_point", std::move(entryPoint)}, {"registration_method", "email"}});
}

// Has three outcomes: a proof, an empty optional when no identity is available, and an error when
// an identity exists but signing fails. Callers have to tell the last two apart.
Result<std::optional<boost::json::object>> GuestArea::authenticationProof() {
    auto identity = service().identity();
    // Sign-in goes on without a proof when this device has no usable identity.
    if (!identity) return std::optional<boost::json::object>();
    const auto monitoring = service().monitoringContext(model_.state().language,
                                                        model_.state().activationTelemetryEnabled);
    auto proof = identity->signedProof(0, model_.clock().now(), monitoring);
    if (!proof) return proof.takeError();
    return std::optional<boost::json::object>(std::move(*proof));
}

}  // namespace tavrin
