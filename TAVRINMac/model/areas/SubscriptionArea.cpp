/*
 * Connects the subscription area to the shared application model and to its neighbouring areas.
 * Small adapters pass node, own-node and connection work on to the areas that do it, while the
 * scope helpers describe the current account from the published state. Flows that wait on the
 * network capture such a scope together with the session generation, and check both again before
 * acting on a reply. Clearing an account empties the published documents but leaves the stored
 * offline record alone. The access state is worked out from the raw subscription on demand.
 */
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"

#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"

#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionAreaReaders.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <cmath>
#include <ctime>
#include <utility>

namespace tavrin {

std::int64_t wholeNumber(const boost::json::value* value) {
    return json::toInt64Trunc(json::number(value));
}

// Gives text such as "2031-04-09 07:05", 16 characters, which fits the buffer with room to spare.
// strftime returns 0 when the result doesn't fit and leaves the buffer unspecified, so that case
// yields an empty string. localtime_r fills a local struct instead of the static one that
// localtime shares between threads.
std::string shortLocalDateTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local) == 0) return {};
    return buffer;
}

SubscriptionArea::SubscriptionArea(AppModel& model)
    : FeatureArea(model),
      offlineStore_(std::make_unique<OfflineManifestCacheStore>(model.secrets())) {}

SubscriptionArea::~SubscriptionArea() {
    *alive_ = false;
    if (tickerRefreshTask_) tickerRefreshTask_->cancel();
}

std::string SubscriptionArea::language() const {
    return AppLanguageLocalization::normalizedLanguage(model_.state().language, "en");
}

APIClient SubscriptionArea::api() const {
    return model_.api();
}

UsageReportSessionScope SubscriptionArea::sessionScope() const {
    return model_.connection().runtimeSessionScope();
}

PlanPaymentScope SubscriptionArea::paymentScope() const {
    return paymentScope(model_.state().profile);
}

// Only the user id comes from the given profile; the API base and email are still the published
// ones. A flow with a profile not yet published must therefore have the right base and email in
// the state already.
PlanPaymentScope SubscriptionArea::paymentScope(const boost::json::object& profile) const {
    const auto& state = model_.state();
    return PlanPaymentScope::make(
        state.apiBase, wholeNumber(json::firstPresent(profile, {"id", "userId", "user_id"})),
        state.email);
}

void SubscriptionArea::requireCurrentPlanPayment(const PlanPaymentScope& scope,
                                                 std::uint64_t generation) const {
    // Comparing generations catches a session that was replaced by another for the same account,
    // where base, user id and email would all still match. Call this after a wait and before
    // applying a payment result; the exception unwinds the flow.
    if (!model_.signedIn() || generation != model_.sessionGeneration()) throw CancellationError();
    if (!scope.matches(paymentScope())) throw CancellationError();
}

// Neighbours.

boost::asio::awaitable<Result<boost::json::object>> SubscriptionArea::fetchAllClientNodes(
    const APIClient& client) {
    co_return co_await model_.nodes().fetchAllClientNodes(client);
}

std::vector<ProxyNode> SubscriptionArea::nodesFromResponse(
    const boost::json::object& response) const {
    return tavrin::nodesFromResponse(response, language());
}

Task SubscriptionArea::reconcileOwnNodeEntitlement(boost::json::object manifest,
                                                   std::vector<ProxyNode> nodes) {
    co_await model_.ownNodes().reconcileOwnNodeEntitlement(std::move(manifest), std::move(nodes),
                                                           std::nullopt);
}

Task SubscriptionArea::stopConnection() {
    (void)co_await model_.connection().stopProxy();
}

std::string SubscriptionArea::userIDText() const {
    const auto id =
        wholeNumber(json::firstPresent(model_.state().profile, {"id", "user_id", "userId"}));
    // A profile id of 42 gives "42". With an empty profile or an id of 0 or less, the id
    // remembered by the last successful offline save is used, so the offline record can be found
    // before a profile has loaded.
    if (id > 0) return std::to_string(id);
    return text::trimmed(model_.settings().string(offlineUserIDKey));
}

// Emptying the profile changes what userIDText() returns: from here on it falls back to the stored
// offline id. A caller that needs the outgoing account's id or payment scope must take it before
// this call.
void SubscriptionArea::clearAccountDocuments() {
    for (auto field :
         {&AppState::dashboard, &AppState::manifest, &AppState::subscriptionDetail,
          &AppState::subscriptionEligibility, &AppState::profile, &AppState::messages}) {
        model_.set(field, boost::json::object());
    }
    model_.set(&AppState::messagesError, std::string());
    model_.set(&AppState::sessions, boost::json::object());
    // This device's name is checked again, and a card refresh still out releases nothing.
    forgetSession();
    for (auto field :
         {&AppState::wallet, &AppState::invite, &AppState::orders, &AppState::userSettings,
          &AppState::subscriptionLinks, &AppState::shareLinkQR, &AppState::liveTraffic}) {
        model_.set(field, boost::json::object());
    }
    clearOfflineState();
    model_.set(&AppState::unread, std::int64_t{0});
    model_.set(&AppState::nodes, std::vector<ProxyNode>());
}

void SubscriptionArea::clearPendingPlanPayment() {
    // The gate is invalidated before the flag is lowered, so that an operation still running no
    // longer counts when it finishes.
    model_.accountRunner().loadingGate().invalidate();
    model_.set(&AppState::loading, false);
    model_.payments().clearRuntimePayments();
}

// Nothing is cached: the result depends on the clock as well as on the subscription, so two calls
// with the same data can differ once the end date passes. To detect a change, keep the earlier
// result and compare.
SubscriptionAccessState SubscriptionArea::currentAccessState() const {
    const auto summary = SubscriptionSummary::from(model_.subscriptionRaw(), language());
    return SubscriptionAccessPolicy::resolve(
        summary.hasAuthoritativeSnapshot, summary.status, summary.accessMessage, summary.totalBytes,
        summary.usedBytes, summary.endAt, summary.trafficMode, model_.clock().now());
}

}  // namespace tavrin
