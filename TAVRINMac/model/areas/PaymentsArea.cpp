// The payments area's book keeping: the pending orders on disk, the checkout quote, shared
// steps of the payment flows, and redeem codes.
#include "TAVRINMac/model/areas/PaymentsArea.hpp"

#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/payments/PlanPaymentPolicies.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <utility>

namespace tavrin {

namespace asio = boost::asio;
using boost::json::object;

namespace {
// Named: GCC 12 mishandles string literals inside a co_await expression.
const std::string methodPost = "POST";
const std::string redeemPath = "/me/redeem";
const std::string quotePath = "/shop/quote";
}  // namespace

PaymentsArea::PaymentsArea(AppModel& model) : FeatureArea(model) {}

// Coroutines of this area copy the shared flag before they wait and read it after they resume,
// ahead of any member access. Clearing it here makes one that outlives the area end with
// CancellationError instead of reading freed memory.
PaymentsArea::~PaymentsArea() {
    *alive_ = false;
}

std::string PaymentsArea::language() const {
    return AppLanguageLocalization::normalizedLanguage(model_.state().language, "en");
}

Error PaymentsArea::shopError(std::int64_t code, std::string text) const {
    return Error("Shop", code, std::move(text));
}

// Compares the scope and generation captured when a flow began with the model's present ones. It
// answers with a bool, for callers that drop a stale result quietly; requireCurrent is the
// throwing form.
bool PaymentsArea::isCurrent(const PlanPaymentScope& scope, std::uint64_t generation) const {
    return PlanPaymentContinuationGuard::isCurrent(scope, generation, model_.planPaymentScope(),
                                                   model_.sessionGeneration(), model_.signedIn());
}

void PaymentsArea::requireCurrent(const PlanPaymentScope& scope, std::uint64_t generation) const {
    model_.subscription().requireCurrentPlanPayment(scope, generation);
}

std::vector<PlanItem> PaymentsArea::visiblePlans() const {
    return model_.state().plans;
}

// The plan and months are stored before the quote is published, so once the quote is in the state,
// the pair it belongs to already matches.
void PaymentsArea::setQuote(object quote, std::int64_t planID, std::int64_t months) {
    quotePlanID_ = planID;
    quoteMonths_ = months;
    model_.set(&AppState::planCheckoutQuote, std::move(quote));
}

// Zero stands for no quote: loadPlanCheckoutQuote turns away plan ids and months below 1, so a
// loaded quote never carries it.
void PaymentsArea::clearQuote() {
    quotePlanID_ = 0;
    quoteMonths_ = 0;
    model_.set(&AppState::planCheckoutQuote, object());
}

// Persistence.

bool PaymentsArea::persistPendingPlanPayments() {
    auto& store = model_.settings();
    const auto records = planPaymentSessions_.recordsForPersistence();
    if (records.empty()) {
        // With no records the key goes away instead of holding an empty list;
        // restorePendingPlanPayments ends with an empty store in either case.
        store.remove(pendingPlanPaymentsKey);
    } else {
        boost::json::array list;
        for (const auto& record : records) list.push_back(record.toJSON());
        store.set(pendingPlanPaymentsKey, std::move(list));
    }
    return static_cast<bool>(store.flush());
}

void PaymentsArea::restorePendingPlanPayments() {
    auto& store = model_.settings();
    store.remove(legacyPendingPlanPaymentsKey);
    std::vector<PendingPlanPaymentRecord> records;
    // A missing key or a value that is not an array leaves `records` empty, which is not treated
    // as an error.
    if (const auto saved = store.value(pendingPlanPaymentsKey); saved && saved->is_array()) {
        // Each element on its own: one unreadable order does not take the others with it.
        for (const auto& element : saved->as_array()) {
            if (auto record = PendingPlanPaymentRecord::fromJSON(element)) {
                records.push_back(std::move(*record));
            }
        }
    }
    // Replaces the whole store, so orders held only in memory are lost. Call it before any payment
    // flow has added one.
    planPaymentSessions_ = PlanPaymentSessionStore(records);
}

void PaymentsArea::clearRuntimePayments() {
    // The order id is copied out before the window is completed; 0 means no order is on screen.
    const auto presented = model_.desktop().desktopState().presentedOrderID;
    if (presented != 0) model_.desktop().completeCheckout(presented);
    planPaymentSessions_.clearRuntimeSessions();
    pollingKeys_.clear();
}

// Requests.

asio::awaitable<object> PaymentsArea::scopedRequest(const APIClient& client, std::string path,
                                                    std::string method, std::optional<object> body,
                                                    const PlanPaymentScope& scope,
                                                    std::uint64_t generation) {
    // The copy lives in the coroutine frame. Reading the member after the wait would itself touch
    // an area that may be gone.
    const auto alive = alive_;
    auto reply = co_await client.request(std::move(path), std::move(method), std::move(body));
    if (!*alive) throw CancellationError();
    // Checked before the reply's own error, so a request that fails after the account changed ends
    // as a cancellation and is not reported to the next user.
    requireCurrent(scope, generation);
    if (!reply) throw StepFailure(reply.error());
    co_return std::move(*reply);
}

asio::awaitable<Result<object>> PaymentsArea::currentTokenRequest(std::string path,
                                                                  std::string method,
                                                                  std::optional<object> body) {
    const auto alive = alive_;
    // The arguments are passed without moving them, because a retry below may need them again.
    auto reply = co_await model_.api().request(path, method, body);
    if (!*alive) throw CancellationError();
    // Success, an error other than 401, or a 401 without a refresh token goes straight back to the
    // caller.
    if (reply || reply.error().code != 401 || model_.state().refreshToken.empty()) co_return reply;
    const auto generation = model_.sessionGeneration();
    auto refreshed = co_await model_.session().refreshAccessToken();
    if (!*alive) throw CancellationError();
    // If the refresh fails or the session changes during it, the caller gets the first 401. With
    // generation 7 before the refresh and 8 after, a retry would run under a different session.
    if (!refreshed || model_.sessionGeneration() != generation) co_return reply;
    auto again = co_await model_.api().request(std::move(path), std::move(method), std::move(body));
    if (!*alive) throw CancellationError();
    co_return again;
}

// The checkout quote.

Task PaymentsArea::loadPlanCheckoutQuote(PlanItem plan, std::int64_t months) {
    if (!model_.signedIn()) {
        model_.set(&AppState::page, TeskPage::account);
        co_return;
    }
    if (plan.id < 1 || months < 1) co_return;
    // The old quote goes before the request starts, so a failed load leaves no quote instead of
    // one for another plan. The range check above returns earlier and leaves the present quote
    // alone.
    clearQuote();
    // Two quick calls take tickets 1 and 2. When the answer to 1 arrives, `quoteTicket_` is 2, so
    // it is dropped and the work still ends as a success.
    const auto ticket = ++quoteTicket_;
    const auto scope = model_.planPaymentScope();
    const auto generation = model_.sessionGeneration();
    const auto alive = alive_;
    // A lambda coroutine reads its captures from the closure object, so `work` is a named local
    // that stays in this frame until the run is over.
    auto work = [this, alive, ticket, scope, generation, plan,
                 months]() -> asio::awaitable<Status> {
        const auto client = model_.api();
        object body{{"planId", plan.id}, {"months", months}};
        auto reply = co_await client.request(quotePath, methodPost, std::move(body));
        if (!*alive) throw CancellationError();
        if (!reply) co_return reply.error();
        // Only the newest request's answer, and only for the account that asked.
        if (ticket == quoteTicket_ && isCurrent(scope, generation)) {
            setQuote(std::move(*reply), plan.id, months);
        }
        co_return Status{};
    };
    co_await model_.run(localizedText(language(), UserText::paymentCheckoutDetailsFailed),
                        AccountRunOptions{false, true, false, false, true}, work);
}

// Redeem codes.

Task PaymentsArea::redeemCode(std::string code) {
    const auto lang = language();
    if (!model_.signedIn()) {
        model_.set(&AppState::page, TeskPage::account);
        model_.addLog("warn", localizedText(lang, UserText::redeemSignInFirst));
        co_return;
    }
    const auto trimmedCode = text::trimmed(code);
    if (trimmedCode.empty()) {
        model_.addLog("warn", localizedText(lang, UserText::redeemEnterCode));
        co_return;
    }
    const auto alive = alive_;
    const auto generation = model_.sessionGeneration();
    // Taken by value, so the comparison after the request is with the service the code was sent
    // to.
    const auto base = model_.state().apiBase;
    auto work = [this, alive, trimmedCode, generation, base]() -> asio::awaitable<Status> {
        object body{{"code", trimmedCode}};
        auto reply = co_await model_.api().request(redeemPath, methodPost, std::move(body));
        if (!*alive) throw CancellationError();
        if (!reply) co_return reply.error();
        // A success that lands after the session or the service changed belongs to no one.
        if (model_.sessionGeneration() != generation || model_.state().apiBase != base) {
            throw CancellationError();
        }
        const auto& answer = *reply;
        auto name = text::trimmed(json::text(json::firstPresent(
            answer, {"redeemedPlanName", "redeemed_plan_name", "planName", "plan_name"})));
        // Only the dashboard's "subscription" entry is replaced, and only by an object; the other
        // entries stay as they are until the refresh below.
        if (const auto* subscription = answer.if_contains("subscription");
            subscription != nullptr && subscription->is_object()) {
            model_.mutate(&AppState::dashboard,
                          [&](object& dashboard) { dashboard["subscription"] = *subscription; });
        }
        // Read again because the user may have switched languages during the request; `lang` from
        // the start serves only the failure title and the early warnings.
        const auto language = this->language();
        if (name.empty()) name = localizedText(language, UserText::redeemUnknownPlan);
        const auto message = localizedText(language, UserText::redeemSucceeded, {{"plan", name}});
        // A fresh id keeps two toasts with the same text distinct.
        model_.set(&AppState::toast,
                   object{{"id", makeUUIDString()}, {"level", "ok"}, {"message", message}});
        model_.addLog("ok", message);
        // Runs after the success is shown, so the user does not wait for the refresh to see it. No
        // member is used after this wait, hence no further `alive` check.
        co_await model_.subscription().refreshAll(true, true);
        co_return Status{};
    };
    co_await model_.run(localizedText(lang, UserText::redeemFailed),
                        AccountRunOptions{false, true, false, false, true}, work);
}

}  // namespace tavrin
