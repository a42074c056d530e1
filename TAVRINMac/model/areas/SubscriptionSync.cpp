// The subscription: its one dictionary, the periodic synchronisation and access enforcement.
#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionAreaReaders.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/account/SubscriptionSnapshotPolicy.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SharedTask.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

#include <ctime>

namespace tavrin {

namespace {

// The fields whose change means another plan (and so another node list).
constexpr const char* planKeys[] = {"planId",
                                    "plan_id",
                                    "planName",
                                    "plan_name",
                                    "level",
                                    "allowImportOwnNodes",
                                    "allowCreatePrivateNodes"};

}  // namespace

struct SubscriptionArea::SyncFlight {
    std::unique_ptr<SharedTask<void>> task;
};

void SubscriptionArea::applySubscriptionSnapshot(const boost::json::object& snapshot) {
    if (snapshot.empty()) {
        model_.set(&AppState::subscriptionDetail, boost::json::object{});
        return;
    }
    auto merged = SubscriptionSnapshotPolicy::merging(model_.subscriptionRaw(), snapshot);
    model_.set(&AppState::subscriptionDetail, merged);
    model_.mutate(&AppState::dashboard,
                  [&](boost::json::object& dashboard) { dashboard["subscription"] = merged; });
}

boost::asio::awaitable<Result<boost::json::object>> SubscriptionArea::freshAuthRequest(
    std::string path, std::string method, std::optional<boost::json::object> body,
    std::uint64_t generation) {
    co_return co_await model_.session().requestWithFreshAuth(std::move(path), std::move(method),
                                                             std::move(body), generation);
}

Task SubscriptionArea::synchronizeSubscription() {
    if (!model_.signedIn()) co_return;
    const auto generation = model_.sessionGeneration();
    if (subscriptionSyncGeneration_ == generation && subscriptionSync_) {
        const auto joined = subscriptionSync_;
        co_await joined->task->get();
        co_return;
    }
    const auto scope = paymentScope();
    const auto alive = alive_;
    auto flight = std::make_shared<SyncFlight>();
    subscriptionSyncGeneration_ = generation;
    auto body = [this, alive, generation, scope]() -> boost::asio::awaitable<void> {
        if (!*alive) co_return;
        const Status ended = co_await synchronizationBody(generation, scope);
        // A refusal that may end the session is checked at once, silently; every other
        // failure waits for the next trigger.
        if (!*alive || ended || generation != model_.sessionGeneration() || !model_.signedIn() ||
            !AccountSession::isTerminalAuthError(ended.error())) {
            co_return;
        }
        co_await model_.account().validateCurrentSession(true);
    };
    flight->task = std::make_unique<SharedTask<void>>(model_.actor().executor(), body);
    subscriptionSync_ = flight;
    try {
        co_await flight->task->get();
    } catch (const CancellationError&) {
    }
    if (*alive && subscriptionSync_ == flight) subscriptionSync_.reset();
}

boost::asio::awaitable<Status> SubscriptionArea::synchronizationBody(std::uint64_t generation,
                                                                     PlanPaymentScope scope) {
    try {
        auto reply = co_await freshAuthRequest(std::string("/me/subscription"), std::string("GET"),
                                               std::nullopt, generation);
        if (!reply) co_return reply.error();
        requireCurrentPlanPayment(scope, generation);
        if (reply->empty()) co_return Status{};
        const auto previous = currentAccessState();
        const auto cached = model_.subscriptionRaw();
        bool planChanged = false;
        for (const char* key : planKeys) {
            if (json::text(cached.if_contains(key)) != json::text(reply->if_contains(key))) {
                planChanged = true;
                break;
            }
        }
        applySubscriptionSnapshot(*reply);
        if (planChanged || previous.blocked() || model_.state().nodes.empty()) {
            subscriptionNodesRefreshGeneration_ = generation;
        }
        std::optional<UsageReportSessionScope> session;
        if (model_.signedIn()) session = sessionScope();
        co_await enforceSubscriptionAccess(previous, session);
        requireCurrentPlanPayment(scope, generation);
        if (model_.state().connected) co_return Status{};
        if (!currentAccessState().blocked() && subscriptionNodesRefreshGeneration_ == generation) {
            auto refreshed = co_await refreshManifestForConnection();
            if (!refreshed) co_return refreshed;
            requireCurrentPlanPayment(scope, generation);
            if (!model_.state().usingOfflineManifest) subscriptionNodesRefreshGeneration_.reset();
        }
        co_return Status{};
    } catch (const CancellationError&) {
        co_return Error("Cancellation", 0);
    }
}

// The manifest and node list fetched again before a connection or after a plan change, and
// the offline copy saved.
boost::asio::awaitable<Status> SubscriptionArea::refreshManifestForConnection() {
    const auto generation = model_.sessionGeneration();
    const auto current = [&] {
        return generation == model_.sessionGeneration() && model_.signedIn();
    };
    const auto client = api();
    // A 401 is refreshed and retried once by the session itself.
    auto fetched = co_await model_.nodes().fetchManifestAndNodes(client);
    if (!fetched) {
        if (!current()) throw CancellationError();
        if (fallbackToOfflineManifest(fetched.error())) co_return Status{};
        co_return fetched.error();
    }
    if (!current()) throw CancellationError();
    auto& [manifest, nodeList] = *fetched;
    auto parsed = nodesFromResponse(nodeList);
    const auto& language = model_.state().language;
    if (json::asArray(manifest.if_contains("nodes")).empty() &&
        !(model_.canImportOwnNodes() && !model_.state().ownNodeImportRecord.nodes.empty())) {
        co_return Error("Runtime", 30,
                        localizedText(language, UserText::subscriptionNoNodesAfterRefresh));
    }
    saveOfflineManifestCache(manifest, std::nullopt);
    model_.set(&AppState::usingOfflineManifest, false);
    co_await reconcileOwnNodeEntitlement(manifest, std::move(parsed));
    if (!current()) throw CancellationError();
    model_.addLog(
        "ok", localizedText(model_.state().language, UserText::subscriptionNodeConfigRefreshed));
    co_return Status{};
}

Task SubscriptionArea::enforceSubscriptionAccess(SubscriptionAccessState previous,
                                                 std::optional<UsageReportSessionScope> scope) {
    if (scope && !scope->matchesAccountSession(sessionScope())) co_return;
    const auto current = currentAccessState();
    if (!current.blocked()) co_return;
    const auto alive = alive_;
    clearOfflineArtifacts();
    if (model_.state().connected) co_await stopConnection();
    if (!*alive) co_return;
    if ((!scope || scope->matchesAccountSession(sessionScope())) &&
        SubscriptionAccessPolicy::shouldPresentPrompt(previous, current)) {
        showSubscriptionAccessToast(current);
    }
}

std::string SubscriptionArea::subscriptionAccessTitle(const SubscriptionAccessState& state) const {
    const auto& language = model_.state().language;
    if (state.kind == SubscriptionAccessKind::quotaExceeded) {
        return localizedText(language, UserText::subscriptionTrafficUsedUp);
    }
    if (state.kind == SubscriptionAccessKind::expired) {
        return localizedText(language, UserText::subscriptionPlanExpired);
    }
    return {};
}

void SubscriptionArea::showSubscriptionAccessToast(const SubscriptionAccessState& state) {
    if (!state.purchaseGuidanceEligible()) return;
    const auto& language = model_.state().language;
    const auto raw = model_.subscriptionRaw();
    const auto& queued = json::asArray(json::firstPresent(raw, {"queuedPlans", "queued_plans"}));
    std::optional<boost::json::object> next;
    std::string nextName;
    for (const auto& entry : queued) {
        const auto& plan = json::asObject(&entry);
        auto name = json::text(json::firstPresent(plan, {"planName", "plan_name", "name"}));
        if (!text::trimmed(name).empty()) {
            next = plan;
            nextName = std::move(name);
            break;
        }
    }
    std::string message = subscriptionAccessTitle(state);
    std::string button;
    if (next) {
        const auto start = OfflineAccessDate::parse(
            json::text(json::firstPresent(*next, {"startAt", "start_at"})));
        const auto time = start ? shortLocalDateTime(*start)
                                : localizedText(language, UserText::subscriptionScheduledStart);
        const auto activation = localizedText(language, UserText::subscriptionPlanWillActivateAt,
                                              {{"plan", nextName}, {"time", time}});
        const auto followUp =
            state.kind == SubscriptionAccessKind::quotaExceeded
                ? localizedText(language, UserText::subscriptionNextPlanOnTrafficOut)
                : localizedText(language, UserText::subscriptionRenewalAlreadyQueued);
        message += " " + activation + " " + followUp;
        button = localizedText(language, UserText::subscriptionViewQueuedPlans);
    } else {
        button = localizedText(language, UserText::subscriptionPurchasePlanNow);
    }
    model_.showToast("warn", message, true, button, "plans");
}

}  // namespace tavrin
