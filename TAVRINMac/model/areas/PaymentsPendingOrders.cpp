// Continuing and cancelling the account's pending order from the plans page.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

namespace asio = boost::asio;
using boost::json::object;

namespace {
// Named: GCC 12 mishandles string literals inside a co_await expression.
const std::string methodPost = "POST";
const std::string autoChannel = "auto";
}  // namespace

// Only a stored record whose order matches the requested one is continued. The plan is looked up
// again in the current list by ID, then by code, then by name, and the purchase runs through
// createAndPay with the record's own months and wallet amount.
Task PaymentsArea::continuePendingPlanPayment(std::int64_t orderID) {
    if (!model_.signedIn() || orderID < 0) co_return;
    const auto record = planPaymentSessions_.currentRecord(model_.planPaymentScope());
    // Order 0 is the account's creation intent: continuing it finishes the creation.
    if (!record || record->orderID != orderID) co_return;
    const auto& plans = model_.state().plans;
    const PlanItem* found = nullptr;
    for (const auto& plan : plans) {
        // The first plan with the recorded ID wins. The two loops below see `found` set and break
        // on their first pass.
        if (plan.id == record->planID) found = &plan;
        if (found) break;
    }
    const auto same = [](const std::string& a, const std::string& b) {
        return text::lowercased(a) == text::lowercased(b);
    };
    for (const auto& plan : plans) {
        // An empty recorded code is skipped, since it would otherwise equal the code of a plan
        // that has none. The name loop keeps the same rule.
        if (found || record->planCode.empty()) break;
        const auto code =
            json::text(json::firstPresent(plan.raw, {"code", "planCode", "plan_code"}));
        if (same(code, record->planCode)) found = &plan;
    }
    for (const auto& plan : plans) {
        if (found || record->planName.empty()) break;
        if (same(plan.name, record->planName)) found = &plan;
    }
    if (found == nullptr) {
        model_.showToast("warn", localizedText(language(), UserText::paymentPlanUnavailable));
        co_return;
    }
    // createAndPay takes the plan by value, so nothing points into the state's plan list once this
    // coroutine suspends.
    co_await createAndPay(*found, record->months, record->walletAppliedCents, autoChannel);
}

// Cancels on the service first and changes local state only after a confirmed final status. Order
// 0 is refused here, because no order ID exists yet to put into the path.
Task PaymentsArea::cancelPendingPlanPayment(std::int64_t orderID) {
    if (!model_.signedIn() || orderID < 1) co_return;
    const auto scope = model_.planPaymentScope();
    const auto record = planPaymentSessions_.currentRecord(scope);
    if (!record || record->orderID != orderID) co_return;
    const auto generation = model_.sessionGeneration();
    const auto alive = alive_;
    // A lambda coroutine reads its captures from the closure, not from its own frame, so `work`
    // stays a named local here until run() has finished.
    auto work = [this, alive, scope, generation, orderID]() -> asio::awaitable<Status> {
        // The client is made inside: a retry after a token refresh carries the new token.
        const auto client = model_.api();
        object answer;
        std::optional<Error> failure;
        try {
            const std::string path = "/shop/orders/" + std::to_string(orderID) + "/cancel";
            object body;
            answer = co_await scopedRequest(client, path, methodPost, std::move(body), scope,
                                            generation);
        } catch (const StepFailure& step) {
            failure = step.error;
        }
        // Checked before any member is used again, and ahead of the request's own failure. The
        // shared flag stays readable after the area is gone.
        if (!*alive) throw CancellationError();
        if (failure) co_return *failure;
        const auto status =
            text::lowercased(text::trimmed(json::text(answer.if_contains("status"))));
        // Paid and expired orders are final too, so they are closed locally like cancelled ones. "
        // Cancelled " passes after trimming and lowercasing, while "pending" gives error 6 and
        // leaves the record in place.
        if (status != "cancelled" && status != "canceled" && status != "expired" &&
            status != "paid") {
            co_return shopError(6, localizedText(language(), UserText::paymentCancelNotConfirmed));
        }
        model_.desktop().completeCheckout(orderID);
        planPaymentSessions_.finish(scope, orderID);
        (void)persistPendingPlanPayments();
        clearQuote();
        co_await model_.subscription().refreshAll(true, true);
        if (!*alive) throw CancellationError();
        // The refresh suspended, so the account may have changed: without this check the toast
        // could appear under another one.
        requireCurrent(scope, generation);
        const auto lang = language();
        if (status == "paid") {
            model_.showToast("info", localizedText(lang, UserText::paymentAlreadyPaid), false);
        } else {
            model_.showToast("ok", localizedText(lang, UserText::paymentPendingOrderCancelled),
                             false);
        }
        co_return Status{};
    };
    co_await model_.run(localizedText(language(), UserText::paymentCancelFailed),
                        AccountRunOptions{false, true, false, false, true}, work);
}

}  // namespace tavrin
