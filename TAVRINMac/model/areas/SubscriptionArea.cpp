#include "TAVRINMac/model/areas/SubscriptionArea.hpp"

#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionAreaTexts.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <cmath>
#include <utility>

namespace tavrin {

namespace {

std::string withoutTrailingSlashes(std::string_view base) {
    std::string out = text::trimmed(base);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

bool AccountPaymentScope::matches(const AccountPaymentScope& other) const {
    if (apiScope != other.apiScope) return false;
    if (userID > 0 && other.userID > 0) return userID == other.userID;
    return accountKey == other.accountKey;
}

std::int64_t wholeNumber(const boost::json::value* value) {
    const double number = json::number(value);
    if (!std::isfinite(number) || number >= 9.2e18 || number <= -9.2e18) return 0;
    return static_cast<std::int64_t>(std::trunc(number));
}

SubscriptionArea::SubscriptionArea(AppModel& model)
    : FeatureArea(model),
      offlineStore_(std::make_unique<OfflineManifestCacheStore>(model.secrets())) {}

SubscriptionArea::~SubscriptionArea() {
    *alive_ = false;
    if (tickerRefreshTask_) tickerRefreshTask_->cancel();
}

void SubscriptionArea::connectService(ServiceLink link) {
    link_ = std::move(link);
}

std::string SubscriptionArea::language() const {
    return AppLanguageLocalization::normalizedLanguage(model_.state().language, "en");
}

APIClient SubscriptionArea::api() const {
    const auto& state = model_.state();
    return APIClient(state.apiBase, state.token, state.deviceId, state.language, link_.apiSession);
}

AccountSessionScope SubscriptionArea::sessionScope() const {
    const auto& state = model_.state();
    return {model_.sessionGeneration, state.apiBase,   state.token,
            state.refreshToken,       state.deviceId,  state.language};
}

AccountPaymentScope SubscriptionArea::paymentScope() const {
    const auto& state = model_.state();
    std::int64_t userID =
        wholeNumber(json::firstPresent(state.profile, {"id", "userId", "user_id"}));
    if (userID < 1) userID = 0;
    return {withoutTrailingSlashes(state.apiBase), userID,
            text::lowercased(text::trimmed(state.email))};
}

void SubscriptionArea::requireCurrentPlanPayment(const AccountPaymentScope& scope,
                                                 std::uint64_t generation) const {
    if (!model_.signedIn() || generation != model_.sessionGeneration) throw CancellationError();
    if (!scope.matches(paymentScope())) throw CancellationError();
}

// The failure label, the separator of the language and the description, everywhere alike.
void SubscriptionArea::handleRunError(const Error& error, const std::string& label) {
    const auto message = texts::failureLine(language(), label, error.localizedDescription);
    model_.set(&AppState::errorMessage, message);
    model_.showToast("err", message);
}

void SubscriptionArea::reportRunError(const Error& error, const std::string& label,
                                      bool reportFailure) {
    if (reportFailure || texts::isTerminalAuthError(error)) {
        handleRunError(error, label);
        return;
    }
    model_.addLog("warn", texts::failureLine(language(), label, error.localizedDescription));
}

Task SubscriptionArea::run(std::string label, RunFlags flags, Work work) {
    const auto generation = model_.sessionGeneration;
    const auto base = model_.state().apiBase;
    std::optional<std::uint64_t> ticket;
    if (!flags.silent) {
        ticket = ++loadingSequence;
        loadingActiveOperation = ticket;
        model_.set(&AppState::loading, true);
    }
    if (flags.reportFailure) model_.set(&AppState::errorMessage, std::string());

    auto stale = [&] {
        return model_.sessionGeneration != generation || model_.state().apiBase != base;
    };
    // One run of the work: its error, or none after a success or a cancellation.
    auto attempt = [&]() -> boost::asio::awaitable<std::optional<Error>> {
        try {
            auto status = co_await work();
            if (status) co_return std::nullopt;
            co_return status.error();
        } catch (const CancellationError&) {
            co_return Error("Cancellation", 0);
        }
    };

    std::optional<Error> failure = co_await attempt();
    const auto dropped = [&](const std::optional<Error>& error) {
        return !error || stale() || error->domain == "Cancellation";
    };
    if (!dropped(failure) && flags.retryAuthentication && failure->code == 401 &&
        !model_.state().refreshToken.empty() && link_.refreshAccessToken) {
        auto refreshed = co_await link_.refreshAccessToken();
        if (!refreshed) {
            failure = refreshed.error();
        } else if (stale()) {
            failure.reset();
        } else {
            failure = co_await attempt();
        }
    }
    if (!dropped(failure)) {
        const Error error = *failure;
        if (flags.clearOfflineOnAuthorization && OfflineAccessErrorPolicy::isAuthorization(error)) {
            co_await handleOfflineAuthorizationFailure(error, sessionScope());
        } else if (!(flags.allowOfflineManifestFallback && fallbackToOfflineManifest(error))) {
            // A refusal for good ends the session before it is reported.
            if (texts::isTerminalAuthError(error)) co_await endSession(error.localizedDescription);
            reportRunError(error, label, flags.reportFailure);
        }
    }
    if (ticket && loadingActiveOperation == ticket) {
        loadingActiveOperation.reset();
        model_.set(&AppState::loading, false);
    }
}

boost::asio::awaitable<Result<boost::json::object>> SubscriptionArea::accountRequest(
    std::string path, std::string method, std::optional<boost::json::object> body,
    std::uint64_t generation) {
    if (generation != model_.sessionGeneration || !model_.signedIn()) throw CancellationError();
    const auto client = api();
    auto result = co_await client.request(std::move(path), std::move(method), std::move(body));
    if (generation != model_.sessionGeneration || !model_.signedIn()) throw CancellationError();
    co_return result;
}

// Neighbours.

boost::asio::awaitable<Result<boost::json::object>> SubscriptionArea::fetchAllClientNodes(
    const APIClient& client) {
    auto page = co_await client.request(std::string("/client/nodes"), std::string("GET"));
    if (!page) co_return page.error();
    const auto& list = json::asArray(json::firstPresent(*page, {"nodes", "items"}));
    co_return boost::json::object{{"nodes", list}};
}

std::vector<ProxyNode> SubscriptionArea::nodesFromResponse(
    const boost::json::object& response) const {
    std::vector<ProxyNode> nodes;
    for (const auto& entry : json::asArray(json::firstPresent(response, {"nodes", "items"}))) {
        if (entry.is_object()) nodes.push_back(ProxyNode::from(entry.as_object(), ""));
    }
    return nodes;
}

Task SubscriptionArea::reconcileOwnNodeEntitlement(boost::json::object manifest,
                                                   std::vector<ProxyNode> nodes) {
    model_.set(&AppState::manifest, std::move(manifest));
    model_.set(&AppState::nodes, std::move(nodes));
    co_return;
}

Task SubscriptionArea::stopConnection() {
    (void)co_await model_.connection().stopProxy();
}

std::string SubscriptionArea::userIDText() const {
    const auto id = wholeNumber(
        json::firstPresent(model_.state().profile, {"id", "user_id", "userId"}));
    if (id > 0) return std::to_string(id);
    return text::trimmed(model_.settings().string(offlineUserIDKey));
}

SubscriptionAccessState SubscriptionArea::currentAccessState() const {
    const auto summary = SubscriptionSummary::from(model_.subscriptionRaw(), language());
    return SubscriptionAccessPolicy::resolve(summary.hasAuthoritativeSnapshot, summary.status,
                                             summary.accessMessage, summary.totalBytes,
                                             summary.usedBytes, summary.endAt,
                                             summary.trafficMode, model_.clock().now());
}

}  // namespace tavrin
