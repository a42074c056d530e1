// The checkout window, the order polls and the service's pending order.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/AsyncCompletion.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/payments/PaymentMoneyText.hpp"
#include "TAVRINMacRoutingCore/payments/PlanPaymentPolicies.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace tavrin {

namespace asio = boost::asio;
using boost::json::object;

namespace {
// Named: GCC 12 mishandles string literals inside a co_await expression.
const std::string methodGet = "GET";
}  // namespace

namespace {

// Reads the first key found, in the order given, and truncates it to a whole number. Callers treat
// an ID below 1 as absent.
std::int64_t integerOf(const object& answer, std::initializer_list<std::string_view> keys) {
    return json::toInt64Trunc(json::number(json::firstPresent(answer, keys)));
}

std::string planCodeOf(const PlanItem& plan) {
    return json::text(json::firstPresent(plan.raw, {"code", "planCode", "plan_code"}));
}

}  // namespace

// Identifies one poll. Generation 3, user 7 and order 42 give "3|apiScope|7|accountKey|42", with
// the scope's own texts in the named places. Because the generation is part of it, a poll left
// over from an earlier session does not block a new one for the same order.
std::string PaymentsArea::planPaymentPollingKey(std::int64_t orderID, const PlanPaymentScope& scope,
                                                std::uint64_t generation) {
    return std::to_string(generation) + "|" + scope.apiScope + "|" + std::to_string(scope.userID) +
           "|" + scope.accountKey + "|" + std::to_string(orderID);
}

// Builds the checkout request in the current language, hands it to the desktop and suspends until
// the desktop tells whether the window was shown. Paying is not awaited here: the result says
// nothing about the order's status, which the poll finds out.
asio::awaitable<bool> PaymentsArea::presentPlanPayment(PlanPaymentSession session) {
    model_.desktop().showWindow();
    const auto lang = language();
    desktop::CheckoutRequest request;
    request.orderID = session.orderID();
    request.paymentURL = session.paymentURL;
    request.title = localizedText(lang, UserText::paymentWindowTitle);
    // The sum shown is the external part of the price, without what the wallet covers.
    request.detail = "TAVRIN \u00b7 " +
                     paymentMoneyText(session.externalAmountCents(), session.currency(), lang);
    request.back = localizedText(lang, UserText::paymentWindowBack);
    request.reload = localizedText(lang, UserText::paymentWindowReload);
    request.loadFailure = localizedText(lang, UserText::paymentWindowLoadFailure);
    request.retry = localizedText(lang, UserText::paymentWindowRetry);
    request.openInBrowser = localizedText(lang, UserText::paymentWindowOpenInBrowser);
    request.close = localizedText(lang, UserText::paymentWindowClose);

    // The window's reports arrive on the desktop's thread: they run on the model's executor,
    // and only while the model stands and the order still has its live session here.
    const std::weak_ptr<bool> alive = alive_;
    // Copied into the callback so that the desktop's thread can post without reading the model
    // through `this`. Members are touched only inside the posted handler, after the alive check.
    auto executor = model_.actor().executor();
    auto onModel = [this, alive, executor](std::int64_t orderID, bool loadFailure) {
        asio::post(executor, [this, alive, orderID, loadFailure] {
            if (alive.expired()) return;
            // The scope is read when the report arrives, not when the window opened. After a
            // change of account the order has no session under the new scope, and the report is
            // dropped.
            if (!planPaymentSessions_.session(model_.planPaymentScope(), orderID)) return;
            const auto current = language();
            if (loadFailure) {
                model_.showToast("warn", localizedText(current, UserText::paymentPageLoadFailed));
            } else {
                model_.showToast("info", localizedText(current, UserText::paymentStillPending),
                                 false);
            }
        });
    };
    desktop::CheckoutEvents events;
    events.onUserClose = [onModel](std::int64_t orderID) { onModel(orderID, false); };
    events.onLoadFailure = [onModel](std::int64_t orderID) { onModel(orderID, true); };
    // The request and events are moved out on the call, so this starter is mutable and good for a
    // single call. The shared completion is kept by the callback until the desktop answers.
    auto initiate = [this, request = std::move(request), events = std::move(events)](
                        std::shared_ptr<AsyncCompletion<bool>> completion) mutable {
        model_.desktop().presentCheckout(std::move(request), std::move(events),
                                         [completion](bool shown) { completion->succeed(shown); });
    };
    const auto shown = co_await awaitCompletion<bool>(std::move(initiate), false);
    // A wait that ends without an answer counts as not shown, so callers need to handle only true
    // and false.
    co_return shown.value_or(false);
}

// Starts at most one poll for each key. Callers may therefore ask again after every
// synchronization or reopened window: while a poll with that key runs, the insert fails and the
// call does nothing.
void PaymentsArea::startPlanPaymentPolling(std::int64_t orderID, const PlanPaymentScope& scope,
                                           std::uint64_t generation) {
    if (orderID < 1 || !isCurrent(scope, generation)) return;
    if (!pollingKeys_.insert(planPaymentPollingKey(orderID, scope, generation)).second) return;
    // The key is inserted before the spawn, because the poll ends at once when it does not find
    // it. The coroutine takes its scope by value, as the caller's reference may be gone by the
    // time it resumes.
    asio::co_spawn(model_.actor().executor(), pollOrderUntilPaid(orderID, scope, generation),
                   asio::detached);
}

// Each round sleeps, checks that the poll is still wanted, asks for the order and reads its
// status. Any final status ends it, not just a paid one; so do a removed key, a changed scope or
// generation, and an order no longer recorded as pending.
asio::awaitable<void> PaymentsArea::pollOrderUntilPaid(std::int64_t orderID, PlanPaymentScope scope,
                                                       std::uint64_t generation) {
    // The flag and the clock are held as copies, so both can be used after a suspension without
    // going through the area first.
    const auto alive = alive_;
    const auto clock = model_.sharedClock();
    const auto key = planPaymentPollingKey(orderID, scope, generation);
    // Every way out forgets the key, while the area stands.
    struct Release {
        // A plain pointer that does not keep the area alive; the flag next to it decides whether
        // it may be followed.
        PaymentsArea* area;
        std::shared_ptr<bool> alive;
        std::string key;
        // Runs on every co_return, on an exception and when the coroutine frame is destroyed. If
        // the key stayed behind, startPlanPaymentPolling would refuse this order for the rest of
        // the session.
        ~Release() {
            if (*alive) area->pollingKeys_.erase(key);
        }
    } release{this, alive, key};
    // A key dropped meanwhile (the payment flow was cleared) ends the poll too.
    auto running = [&] {
        // The flag must be tested first: the other two conditions read members of the area.
        return *alive && pollingKeys_.contains(key) && isCurrent(scope, generation);
    };
    if (orderID < 1 || !running()) co_return;
    const auto path = "/shop/orders/" + std::to_string(orderID);
    std::int64_t failures = 0;
    while (true) {
        try {
            // The sleep comes before the request, so the first query is made one interval after
            // the start. `continue` below also leads back here, which keeps failed requests from
            // repeating without a pause.
            co_await clock->sleep(pollInterval);
        } catch (const CancellationError&) {
            co_return;
        }
        if (!running()) co_return;
        bool pending = false;
        // Another path, such as cancelling, may have finished the order during the sleep. Its
        // outcome was already handled there, so the poll leaves without a message.
        for (const auto& record : planPaymentSessions_.pendingRecords(scope)) {
            if (record.orderID == orderID) pending = true;
        }
        if (!pending) co_return;
        // The current token on every request, refreshed once on a 401: a poll outlives tokens.
        Result<object> reply = Error();
        try {
            reply = co_await currentTokenRequest(path, methodGet, std::nullopt);
        } catch (const CancellationError&) {
            co_return;
        }
        // The request suspended as well, so the answer is used only if the same account and
        // session still stand.
        if (!running()) co_return;
        if (!reply) {
            ++failures;
            // Failures 1, 20, 40 and so on are logged, and those between stay silent, so a long
            // outage does not fill the log. Polling goes on regardless of the count.
            if (failures == 1 || failures % 20 == 0) {
                model_.addLog("warn",
                              localizedText(language(), UserText::paymentQueryFailedPrefix) +
                                  reply.error().localizedDescription);
            }
            continue;
        }
        const auto status =
            text::lowercased(text::trimmed(json::text(reply->if_contains("status"))));
        const auto disposition = PlanPaymentTerminalStatusPolicy::disposition(status);
        using D = PlanPaymentTerminalDisposition;
        if (disposition == D::pending) {
            // An answered query ends the run of failures, so the next outage is logged from its
            // first failure again.
            failures = 0;
            continue;
        }
        // Closing comes before the switch, so every final status gets it: the window, the stored
        // record and the quote are cleared before a refresh can suspend. Once the record is
        // finished, other paths no longer find the order pending.
        model_.desktop().completeCheckout(orderID);
        planPaymentSessions_.finish(scope, orderID);
        (void)persistPendingPlanPayments();
        clearQuote();
        const auto lang = language();
        switch (disposition) {
            case D::paid:
                model_.addLog("ok", localizedText(lang, UserText::paymentOrderPaid));
                co_await model_.subscription().refreshAll(true, true);
                // Only the toast depends on this check. The language is also read again, since it
                // may have changed during the refresh.
                if (*alive && isCurrent(scope, generation)) {
                    model_.showToast("ok", localizedText(language(), UserText::paymentSucceeded),
                                     false);
                }
                break;
            case D::cancelled:
                model_.addLog("info", localizedText(lang, UserText::paymentOrderCancelled));
                break;
            case D::failed:
                model_.addLog("warn",
                              localizedText(lang, UserText::paymentOrderStatusPrefix) + status);
                model_.showToast("warn", localizedText(lang, UserText::paymentNotCompleted), false);
                break;
            case D::refundPending:
            case D::refunded: {
                const auto text =
                    localizedText(lang, status == "refunded" ? UserText::paymentRefunded
                                                             : UserText::paymentRefundPending);
                model_.showToast("info", text);
                // No member is used after this wait except by Release, which checks the flag
                // itself.
                co_await model_.subscription().refreshAll(true, true);
                break;
            }
            // Pending was handled before the switch; the case only completes the enum.
            case D::pending:
                break;
        }
        co_return;
    }
}

// Brings the local record in line with what the service reports as the account's pending order,
// saves it and makes sure that order is polled. It does not suspend, so the record and plan
// pointers taken here stay usable to the end.
void PaymentsArea::synchronizePendingPlanPayment(const object& pending,
                                                 const PlanPaymentScope& scope,
                                                 const std::vector<PlanItem>& availablePlans) {
    const auto orderID = integerOf(pending, {"orderId", "order_id", "id"});
    // Trimmed as every status text is.
    const auto status = text::lowercased(text::trimmed(json::text(pending.if_contains("status"))));
    const auto current = planPaymentSessions_.currentRecord(scope);
    if (orderID < 1 || status != "pending") {
        // With no pending order on the service, a local record that has an order ID is cleared. A
        // creation intent still has order 0 and is kept, because the service cannot report an
        // order that was not created yet.
        if (!current || current->orderID < 1) return;
        planPaymentSessions_.synchronizePending(std::nullopt, scope);
        (void)persistPendingPlanPayments();
        return;
    }
    const auto planCode = json::text(json::firstPresent(pending, {"planCode", "plan_code"}));
    const auto planName = json::text(json::firstPresent(pending, {"planName", "plan_name"}));
    const auto objectPlanID = integerOf(pending, {"planId", "plan_id"});
    const PlanItem* matched = nullptr;
    for (const auto& plan : availablePlans) {
        // A plan ID in the answer decides alone. With planId 12 and planCode "pro", only plan 12
        // matches, even if another plan has the code "pro". Code and name are compared, ignoring
        // case, only when no ID came, and empty ones never match.
        const bool same = objectPlanID >= 1
                              ? plan.id == objectPlanID
                              : ((!planCode.empty() && text::lowercased(planCodeOf(plan)) ==
                                                           text::lowercased(planCode)) ||
                                 (!planName.empty() &&
                                  text::lowercased(plan.name) == text::lowercased(planName)));
        if (same) {
            matched = &plan;
            break;
        }
    }
    const bool sameOrder = current && current->orderID == orderID;
    // The ID comes from the answer, then from the matched plan, then from the local record if it
    // is about the same order. If all three fail, the existing record stays as it is, since one
    // without a plan could not be continued.
    std::int64_t planID = objectPlanID;
    if (planID < 1) planID = matched != nullptr ? matched->id : 0;
    if (planID < 1 && sameOrder) planID = current->planID;
    if (planID < 1) return;
    const auto* currencyValue = pending.if_contains("currency");
    // A currency in the answer comes first, then the matched plan's, then USD.
    const auto currency = currencyValue != nullptr ? json::text(currencyValue)
                          : matched != nullptr     ? matched->currency
                                                   : std::string("USD");
    const auto* durationValue = json::firstPresent(pending, {"durationDays", "duration_days"});
    // The quote ID is not read from the answer, so it is carried over from the local record, but
    // only for the same order: another order's quote must not be attached to this one. The
    // duration is carried over the same way when the answer has none. Missing or zero months
    // become 1.
    const auto record = PendingPlanPaymentRecord::make(
        scope, sameOrder ? current->quoteID : std::string(), orderID, planID, planCode,
        planName.empty() && matched != nullptr ? matched->name : planName,
        std::max<std::int64_t>(integerOf(pending, {"purchaseMonths", "purchase_months", "months"}),
                               1),
        durationValue != nullptr ? json::toInt64Trunc(json::number(durationValue))
                                 : (sameOrder ? current->durationDays : 0),
        integerOf(pending, {"amountCents", "amount_cents", "amount"}),
        json::text(json::firstPresent(pending, {"createdAt", "created_at"})),
        json::text(json::firstPresent(pending, {"paymentExpiresAt", "payment_expires_at"})),
        currency, integerOf(pending, {"walletAppliedCents", "wallet_applied_cents"}),
        integerOf(pending, {"externalAmountCents", "external_amount_cents"}));
    planPaymentSessions_.synchronizePending(record, scope);
    (void)persistPendingPlanPayments();
    // The scope passed in may belong to an account that is no longer current. Its record is still
    // stored, but a poll is started only for the current one.
    if (model_.signedIn() && scope.matches(model_.planPaymentScope())) {
        startPlanPaymentPolling(orderID, scope, model_.sessionGeneration());
    }
}

}  // namespace tavrin
