// The plan list, the sign-in configuration, the subscription re-evaluation and queued plans.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

namespace {

// Fetches plan lists and sign-in configuration, re-evaluates the account's subscription and
// activates queued plans. Requests run as coroutines handed to model_.run with a localized failure
// label, and a refused reply returns its error before state is changed. For a signed-in user the
// larger operations end in refreshAll, which reloads the account feeds, while signed-out paths
// fall back to the plan list. Code that resumes after refreshAll reads its own copy of alive_
// before it touches the model again.
boost::json::object queueBody(std::int64_t queueID) {
    boost::json::object body;
    body["queue_id"] = queueID;
    return body;
}

// A toast set directly, not logged.
boost::json::object okToast(std::string message) {
    return {{"id", makeUUIDString()}, {"level", "ok"}, {"message", std::move(message)}};
}

// The result is joined straight onto the plan name, so a space between the two has to come from
// the localized text itself.
std::string activeSuffix(std::string_view language) {
    return localizedText(language, UserText::planIsNowActive);
}

// Kept out of the coroutines: GCC 12 miscompiles lists of string literals inside them.
const boost::json::value* replyPlanName(const boost::json::object& reply) {
    return json::firstPresent(reply, {"planName", "plan_name"});
}

// Takes the list under its camelCase or snake_case key and copies the entries out as objects, so
// the returned array does not depend on the reply staying alive.
boost::json::array objectList(const boost::json::object& reply, std::string_view camel,
                              std::string_view snake) {
    boost::json::array out;
    for (const auto& entry : json::asArray(json::firstPresent(reply, {camel, snake}))) {
        out.push_back(json::asObject(&entry));
    }
    return out;
}

std::string plansRefreshedText(std::string_view language) {
    return localizedText(language, UserText::plansRefreshed);
}

}  // namespace

// Shared by planListWork and refreshAllOperation, so a plan reply lands the same way from both.
// The three fields are replaced together, which keeps purchase options and payment methods in step
// with the plans they came with.
void SubscriptionArea::applyPlanList(const boost::json::object& reply) {
    model_.set(&AppState::plans, planItems(reply));
    model_.set(&AppState::planPurchaseOptions,
               objectList(reply, "purchaseOptions", "purchase_options"));
    model_.set(&AppState::paymentMethods, objectList(reply, "paymentMethods", "payment_methods"));
}

boost::asio::awaitable<Status> SubscriptionArea::planListWork() {
    const auto client = api();
    auto reply = co_await client.request(std::string("/shop/plans"), std::string("GET"));
    if (!reply) co_return reply.error();
    applyPlanList(*reply);
    model_.showToast("ok", plansRefreshedText(model_.state().language));
    co_return Status{};
}

// Needs no signed-in session: the signed-out branches of refreshSubscriptionAndAll and
// refreshAvailableData end up here.
Task SubscriptionArea::refreshPlans(bool silent) {
    const auto label = localizedText(model_.state().language, UserText::plansRefreshFailed);
    auto work = [this] { return planListWork(); };
    co_await model_.run(label, AccountRunOptions{silent, true, false, false, true}, work);
}

Task SubscriptionArea::refreshAuthConfig(bool silent) {
    const auto label =
        localizedText(model_.state().language, UserText::plansAuthConfigRefreshFailed);
    // A coroutine lambda reads its captures through the closure object, not from its own frame.
    // Keeping the closure in a named local holds it alive while run is awaited.
    auto work = [this]() -> boost::asio::awaitable<Status> {
        const auto client = api();
        auto reply = co_await client.request(std::string("/auth/config"), std::string("GET"));
        if (!reply) co_return reply.error();
        model_.set(&AppState::authConfig, std::move(*reply));
        co_return Status{};
    };
    co_await model_.run(label, AccountRunOptions{silent, true, false, false, true}, work);
}

// Asks the server to re-evaluate the subscription first and reloads the feeds second, so that
// refreshAll picks up the outcome of the re-evaluation.
Task SubscriptionArea::refreshSubscriptionAndAll(bool silent) {
    if (!model_.signedIn()) {
        co_await refreshPlans(silent);
        co_return;
    }
    const auto alive = alive_;
    const auto& language = model_.state().language;
    const auto label = localizedText(language, UserText::plansSubscriptionRefreshFailed);
    auto work = [this]() -> boost::asio::awaitable<Status> {
        const auto client = api();
        auto reply = co_await client.request(std::string("/client/subscription/refresh"),
                                             std::string("POST"), boost::json::object{});
        if (!reply) co_return reply.error();
        model_.addLog("ok", localizedText(model_.state().language,
                                          UserText::plansSubscriptionRefreshRequested));
        co_return Status{};
    };
    co_await model_.run(label, AccountRunOptions{silent, true, false, false, true}, work);
    // Awaiting run yields no status, so a failure is recognised by a non-empty errorMessage. The
    // alive flag is tested first because reading model_ needs the area to exist.
    if (!*alive || !model_.state().errorMessage.empty()) co_return;
    co_await refreshAll(true, true);
    if (!*alive || !model_.state().errorMessage.empty()) co_return;
    model_.set(&AppState::toast, okToast(plansRefreshedText(model_.state().language)));
}

Task SubscriptionArea::activateQueuedSubscription(std::int64_t queueID, std::string planName) {
    if (!model_.signedIn() || queueID <= 0) co_return;
    const auto label =
        localizedText(model_.state().language, UserText::plansQueuedPlanNotActivated);
    const auto alive = alive_;
    auto work = [this, alive, queueID, planName]() -> boost::asio::awaitable<Status> {
        const auto client = api();
        auto reply = co_await client.request(std::string("/me/subscription/activate-queued"),
                                             std::string("POST"), queueBody(queueID));
        if (!reply) co_return reply.error();
        // The snapshot is applied at once when the reply carries an object, and a missing or null
        // subscription is passed over. refreshAll then brings the rest of the account up to date.
        if (const auto* subscription = reply->if_contains("subscription");
            subscription && subscription->is_object()) {
            applySubscriptionSnapshot(subscription->as_object());
        }
        // The server's plan name wins over the caller's. With no name in the reply and planName "
        // Pro ", the toast starts with "Pro". The text is copied before the next suspension.
        const auto* named = replyPlanName(*reply);
        const auto name = text::trimmed(named ? json::text(named) : planName);
        co_await refreshAll(true, true);
        if (!*alive) co_return Status{};
        model_.set(&AppState::toast, okToast(name + activeSuffix(model_.state().language)));
        co_return Status{};
    };
    co_await model_.run(label, AccountRunOptions{false, true, false, false, true}, work);
}

// The signed-in test comes first, so a user with both a session and guest access gets the full
// refresh.
Task SubscriptionArea::refreshAvailableData(bool silent) {
    if (model_.signedIn()) {
        co_await refreshAll(silent, true);
    } else if (model_.state().guestAccess) {
        // Guest access refresh belongs to the guest area; nothing of the account to refresh.
        co_return;
    } else {
        co_await refreshPlans(silent);
    }
}

}  // namespace tavrin
