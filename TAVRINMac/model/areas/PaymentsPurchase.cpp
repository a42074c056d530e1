// A plan purchase: the store's decision, the creation intent, the order and its payment step.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/payments/PlanPaymentPolicies.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <variant>

namespace tavrin {

namespace asio = boost::asio;
using boost::json::object;

namespace {
// Named: GCC 12 mishandles string literals inside a co_await expression.
const std::string methodGet = "GET";
const std::string methodPost = "POST";
const std::string ordersCreatePath = "/shop/orders";
const std::string pendingPath = "/shop/orders/pending";
const std::string quotePath = "/shop/quote";
}  // namespace

namespace {

// The fallback is used only when none of the keys is found. A found 0 is kept: an external amount
// of 0 with a fallback of 500 gives 0.
std::int64_t integerOr(const object& answer, std::initializer_list<std::string_view> keys,
                       std::int64_t fallback) {
    const auto* value = json::firstPresent(answer, keys);
    return value != nullptr ? json::toInt64Trunc(json::number(value)) : fallback;
}

// Same rule for texts: a value that is found wins over the fallback, even if it reads as empty.
std::string textOr(const object& answer, std::initializer_list<std::string_view> keys,
                   std::string_view fallback) {
    const auto* value = json::firstPresent(answer, keys);
    return value != nullptr ? json::text(value) : std::string(fallback);
}

}  // namespace

// What a purchase captured at its start; the client is made again for every attempt.
struct PaymentsArea::Purchase {
    // A copy, so a plan list reloaded during the purchase does not change what is being bought.
    PlanItem plan;
    std::int64_t months = 1;
    std::int64_t expectedWalletAppliedCents = 0;
    std::string paymentMethodCode;
    // Scope and generation together tell whether the account and session of the start are still
    // current. They are compared after suspensions, before results are applied.
    PlanPaymentScope scope;
    std::uint64_t generation = 0;
    std::string deviceID;
    std::string language;
    // Empty until purchaseAttempt fills it. createOrRecoverPlanOrder, creationFailure and payOrder
    // rely on that and must be called after it.
    std::optional<APIClient> client;
    // The buy started on an existing order: the page's channel is not kept with it.
    bool resumedOrder = false;
};

// Entry for a new purchase and for a continued one. Conflicts and an already open payment session
// are settled here, without a shop request; everything else runs as purchaseAttempt inside the
// model's run, which turns the returned error into the user's message.
Task PaymentsArea::createAndPay(PlanItem plan, std::int64_t months,
                                std::int64_t expectedWalletAppliedCents,
                                std::string paymentMethodCode) {
    if (!model_.signedIn()) {
        model_.set(&AppState::page, TeskPage::account);
        co_return;
    }
    if (plan.id < 1) co_return;
    auto purchase = std::make_shared<Purchase>();
    purchase->plan = std::move(plan);
    // Anything below 2 counts as one month: 0 and 1 both give 1, while 3 stays 3. This has to
    // happen before action(), which looks up stored sessions by months.
    purchase->months = months < 2 ? 1 : months;
    purchase->expectedWalletAppliedCents = expectedWalletAppliedCents;
    purchase->paymentMethodCode = std::move(paymentMethodCode);
    purchase->scope = model_.planPaymentScope();
    purchase->generation = model_.sessionGeneration();
    purchase->deviceID = model_.state().deviceId;
    purchase->language = model_.state().language;

    // The session store compares the request with what it already holds for this scope and decides
    // how to go on: refuse, reopen, pay an existing order, repeat a creation or start a new order.
    const auto action =
        planPaymentSessions_.action(purchase->scope, purchase->plan.id, purchase->months);
    using Kind = PlanPaymentAction::Kind;
    if (action.kind == Kind::conflict) {
        model_.showToast("warn", localizedText(language(), UserText::paymentPendingOrderFirst));
        co_return;
    }
    const auto alive = alive_;
    if (action.kind == Kind::resume) {
        if (!isCurrent(purchase->scope, purchase->generation)) co_return;
        const bool shown = co_await presentPlanPayment(*action.session);
        if (!*alive) co_return;
        if (!shown) {
            model_.showToast("warn",
                             localizedText(language(), UserText::paymentWindowNotShownTryAgain));
        }
        // Polling starts even if the window was not shown, because the order exists either way and
        // may be paid elsewhere.
        if (action.session->orderID() >= 1 && isCurrent(purchase->scope, purchase->generation)) {
            startPlanPaymentPolling(action.session->orderID(), purchase->scope,
                                    purchase->generation);
        }
        co_return;
    }
    // Set once, from the state before the first attempt. A retry that finds an order made by that
    // attempt still uses the channel chosen on the page.
    purchase->resumedOrder = action.kind == Kind::resumeOrder;
    // The purchase is shared, so repeated attempts work on the same captured choices, and it lives
    // as long as any coroutine that uses it.
    auto work = [this, alive, purchase]() -> asio::awaitable<Status> {
        std::optional<Error> failure;
        try {
            co_await purchaseAttempt(purchase);
        } catch (const StepFailure& step) {
            failure = step.error;
        }
        // A vanished area ends as a cancellation, even if the attempt also failed, so no error is
        // reported for it.
        if (!*alive) throw CancellationError();
        if (failure) co_return *failure;
        co_return Status{};
    };
    co_await model_.run(localizedText(language(), UserText::paymentUnableToContinue),
                        AccountRunOptions{false, true, false, false, true}, work);
}

// One full attempt: get an order by the way action() names, then pay it. Apart from the early
// exits for a conflict or an open session, the switch leaves either `order` or `creationError`
// set.
asio::awaitable<void> PaymentsArea::purchaseAttempt(std::shared_ptr<Purchase> purchase) {
    const auto alive = alive_;
    requireCurrent(purchase->scope, purchase->generation);
    // The token is read right after requireCurrent with no suspension between them, so it belongs
    // to the account the purchase started with. The device ID and language stay those captured at
    // the start.
    purchase->client.emplace(purchase->scope.apiScope, model_.state().token, purchase->deviceID,
                             purchase->language, model_.api().session());
    const auto& plan = purchase->plan;
    const auto m = purchase->months;
    // Asked again on every attempt: a retry after a token refresh finds what the first attempt
    // left (the created order, its open page) instead of starting a second order.
    const auto action = planPaymentSessions_.action(purchase->scope, plan.id, m);
    using Kind = PlanPaymentAction::Kind;
    std::optional<PendingPlanPaymentRecord> order;
    // Kept for after the switch, because C++ does not allow co_await inside a catch handler and
    // creationFailure has to await.
    std::optional<Error> creationError;
    switch (action.kind) {
        case Kind::conflict:
            model_.showToast("warn", localizedText(language(), UserText::paymentPendingOrderFirst));
            co_return;
        case Kind::resume: {
            const bool shown = co_await presentPlanPayment(*action.session);
            if (!*alive) throw CancellationError();
            if (!shown) {
                model_.showToast(
                    "warn", localizedText(language(), UserText::paymentWindowNotShownTryAgain));
            }
            requireCurrent(purchase->scope, purchase->generation);
            startPlanPaymentPolling(action.session->orderID(), purchase->scope,
                                    purchase->generation);
            co_return;
        }
        // The order already exists on the service, so creation is skipped and payOrder gets the
        // stored record.
        case Kind::resumeOrder:
            order = *action.record;
            break;
        // An intent was saved, but no order ID followed. The request is repeated with the record's
        // quote ID, so the quote shown on the page is not needed.
        case Kind::resumeCreation:
            try {
                order = co_await createOrRecoverPlanOrder(plan, m, *action.record, purchase->scope,
                                                          purchase->generation, purchase->deviceID,
                                                          *purchase->client);
            } catch (const StepFailure& step) {
                creationError = step.error;
            }
            break;
        case Kind::createOrder: {
            const auto quote = model_.state().planCheckoutQuote;
            const auto quoteID = json::text(json::firstPresent(quote, {"quoteId", "quote_id"}));
            // Only a quote asked for this very plan and number of months may be bought.
            if (quoteID.empty() || quotePlanID_ != plan.id ||
                (quoteMonths_ < 2 ? 1 : quoteMonths_) != m) {
                throw StepFailure(
                    shopError(2, localizedText(language(), UserText::paymentQuoteExpired)));
            }
            const auto planCode =
                json::text(json::firstPresent(plan.raw, {"code", "planCode", "plan_code"}));
            const auto durationDays = integerOr(quote, {"durationDays", "duration_days"}, 0);
            const auto amountCents = integerOr(quote, {"amountCents", "amount_cents"}, 0);
            const auto currency = textOr(quote, {"currency"}, plan.currency);
            // A negative expectation is stored as 0, so the intent never holds a negative wallet
            // part.
            const auto wallet = std::max<std::int64_t>(purchase->expectedWalletAppliedCents, 0);
            const auto external =
                integerOr(quote, {"externalAmountCents", "external_amount_cents"}, 0);
            // The intent is stored before the order is requested. If the answer is lost, the next
            // attempt finds it as resumeCreation and repeats the request with the same quote
            // instead of beginning anew.
            auto intent = planPaymentSessions_.rememberCreationIntent(
                purchase->scope, quoteID, plan.id, planCode, plan.name, m, durationDays,
                amountCents, currency, wallet, external);
            if (std::holds_alternative<PlanPaymentSessionError>(intent)) {
                throw StepFailure(
                    Error("PlanPaymentSession", 2,
                          localizedText(language(), UserText::paymentPendingOrderFirst)));
            }
            // The order may be requested only once the intent is saved; otherwise a restart would
            // know nothing of an order being created. On failure the intent is dropped again, so
            // it does not block the next purchase, and no order request has been sent.
            if (!persistPendingPlanPayments()) {
                planPaymentSessions_.discard(purchase->scope, plan.id, m);
                (void)persistPendingPlanPayments();
                throw StepFailure(shopError(
                    4, localizedText(language(), UserText::paymentCreationStateNotSaved)));
            }
            try {
                order = co_await createOrRecoverPlanOrder(
                    plan, m, std::get<PendingPlanPaymentRecord>(intent), purchase->scope,
                    purchase->generation, purchase->deviceID, *purchase->client);
            } catch (const StepFailure& step) {
                creationError = step.error;
            }
            break;
        }
    }
    if (!*alive) throw CancellationError();
    // creationFailure leaves by throwing on every path, so the line after it is reached only with
    // `order` set.
    if (creationError) co_await creationFailure(purchase, std::move(*creationError));
    co_await payOrder(purchase, std::move(*order));
}

// Sends the creation request for an intent and turns the stored intent into a record with an order
// ID. The parameters are references used after a suspension, so the caller must keep plan, intent,
// scope and client alive until it finishes; purchaseAttempt does so through its frame and the
// shared purchase.
asio::awaitable<PendingPlanPaymentRecord> PaymentsArea::createOrRecoverPlanOrder(
    const PlanItem& plan, std::int64_t months, const PendingPlanPaymentRecord& intent,
    const PlanPaymentScope& scope, std::uint64_t generation, const std::string& deviceID,
    const APIClient& client) {
    // The platform word the service keeps with the order: this build's own.
    object body{{"planId", plan.id},
                {"months", months},
                {"quoteId", intent.quoteID},
                {"source", "linux"},
                {"deviceId", deviceID}};
    const auto answer = co_await scopedRequest(client, ordersCreatePath, methodPost,
                                               std::move(body), scope, generation);
    const auto orderID = integerOr(answer, {"id", "orderId", "order_id"}, 0);
    // Without a usable ID nothing is recorded: the intent stays as it was, and a later attempt can
    // resume the creation.
    if (orderID < 1) {
        throw StepFailure(shopError(1, localizedText(language(), UserText::paymentInvalidOrderID)));
    }
    const auto planCode =
        textOr(answer, {"planCode", "plan_code"}, json::text(plan.raw.if_contains("code")));
    const auto planName = textOr(answer, {"planName", "plan_name"}, plan.name);
    // What the answer leaves out is filled from the intent, such as the duration and the wallet
    // and external parts. The currency is taken from the intent in any case.
    auto record = planPaymentSessions_.rememberCreatedOrder(
        scope, intent.quoteID, orderID, plan.id, planCode, planName, months,
        integerOr(answer, {"durationDays", "duration_days"}, intent.durationDays),
        integerOr(answer, {"amountCents", "amount_cents", "amount"}, 0),
        textOr(answer, {"createdAt", "created_at"}, ""),
        textOr(answer, {"paymentExpiresAt", "payment_expires_at"}, ""), intent.currency,
        integerOr(answer, {"walletAppliedCents", "wallet_applied_cents"},
                  intent.walletAppliedCents),
        integerOr(answer, {"externalAmountCents", "external_amount_cents"},
                  intent.externalAmountCents));
    (void)persistPendingPlanPayments();
    co_return record;
}

// Decides what remains of a failed creation, then throws the error it was given, so the user sees
// the original reason and not that of a follow-up request. If the account changed or the area is
// gone, a different exception leaves instead.
asio::awaitable<void> PaymentsArea::creationFailure(std::shared_ptr<Purchase> purchase,
                                                    Error error) {
    const auto alive = alive_;
    const auto& scope = purchase->scope;
    const auto generation = purchase->generation;
    requireCurrent(scope, generation);
    const auto code = text::uppercased(text::trimmed(error.userInfoText("api_code")));
    if (code == "SHOP_PENDING_ORDER_EXISTS") {
        // The service already has another pending order, so this intent will not become one. It is
        // removed before the other order is fetched and stored for the same scope.
        planPaymentSessions_.discard(scope, purchase->plan.id, purchase->months);
        (void)persistPendingPlanPayments();
        std::optional<object> pending;
        // A failed lookup is swallowed, so the original error stays the one reported. A swallowed
        // cancellation does not hide a vanished area: the flag is checked right after.
        try {
            pending = co_await scopedRequest(*purchase->client, pendingPath, methodGet,
                                             std::nullopt, scope, generation);
        } catch (const StepFailure&) {
        } catch (const CancellationError&) {
        }
        if (!*alive) throw CancellationError();
        if (pending) {
            requireCurrent(scope, generation);
            // Storing the service's order makes it the current record and starts its poll, so it
            // can be continued or cancelled from here.
            synchronizePendingPlanPayment(*pending, scope, model_.state().plans);
        }
        throw StepFailure(std::move(error));
    }
    // Only codes for which the policy asks a new quote remove the intent. After any other failure,
    // such as a broken connection, it stays and the creation can be resumed with the same quote.
    if (PlanPaymentFailurePolicy::disposition(code) ==
        PlanPaymentFailureDisposition::discardAndRequote) {
        planPaymentSessions_.discard(scope, purchase->plan.id, purchase->months);
        (void)persistPendingPlanPayments();
        co_await requote(*purchase->client, purchase->plan, purchase->months, scope, generation);
    }
    throw StepFailure(std::move(error));
}

// Asks for a new quote for the same plan and months, to replace the one the service refused. It
// does not continue the purchase: both callers throw their error afterwards, and the user has to
// buy again at the new price.
asio::awaitable<void> PaymentsArea::requote(const APIClient& client, const PlanItem& plan,
                                            std::int64_t months, const PlanPaymentScope& scope,
                                            std::uint64_t generation) {
    const auto alive = alive_;
    // Only the newest quote request may set the page's quote. If this one takes ticket 5 and
    // another raises the counter to 6 while it waits, this answer is dropped.
    const auto ticket = ++quoteTicket_;
    std::optional<object> quote;
    try {
        object body{{"planId", plan.id}, {"months", months}};
        quote = co_await scopedRequest(client, quotePath, methodPost, std::move(body), scope,
                                       generation);
    } catch (const StepFailure&) {
        // A failed requote leaves the page without a quote; the purchase's own error stands.
    }
    if (!*alive) throw CancellationError();
    if (quote && ticket == quoteTicket_) setQuote(std::move(*quote), plan.id, months);
}

// Asks the service to pay an existing order and follows one of three outcomes: settled without a
// payment page, accepted but without a link, or to be paid in the checkout window. In the last two
// the order stays pending and a poll watches it.
asio::awaitable<void> PaymentsArea::payOrder(std::shared_ptr<Purchase> purchase,
                                             PendingPlanPaymentRecord record) {
    const auto alive = alive_;
    const auto& scope = purchase->scope;
    const auto generation = purchase->generation;
    const auto& plan = purchase->plan;
    const auto& client = *purchase->client;
    const auto code = text::lowercased(text::trimmed(purchase->paymentMethodCode));
    std::string channel = "auto";
    // An order with external amount 0 is paid as "wallet" whatever the page chose. With 500 left
    // to pay, " Card " becomes "card" and an empty code stays "auto". A resumed order stays "auto"
    // in both cases.
    if (!purchase->resumedOrder) {
        if (record.externalAmountCents < 1) {
            channel = "wallet";
        } else if (!code.empty()) {
            channel = code;
        }
    }
    const auto path = "/shop/orders/" + std::to_string(record.orderID) + "/pay";
    object answer;
    std::optional<Error> payError;
    try {
        // The expected wallet part comes from the order's record, which may differ from what the
        // page showed when the purchase began.
        object body{{"channel", channel},
                    {"expectedWalletAppliedCents", record.walletAppliedCents}};
        answer =
            co_await scopedRequest(client, path, methodPost, std::move(body), scope, generation);
    } catch (const StepFailure& step) {
        payError = step.error;
    }
    if (!*alive) throw CancellationError();
    if (payError) {
        requireCurrent(scope, generation);
        // When the policy asks for a new quote, this order is given up: its window and record are
        // closed before requoting, so the next purchase is not held up by it. After other errors
        // the record stays, and the payment can be continued.
        if (PlanPaymentFailurePolicy::disposition(payError->userInfoText("api_code")) ==
            PlanPaymentFailureDisposition::discardAndRequote) {
            model_.desktop().completeCheckout(record.orderID);
            planPaymentSessions_.finish(scope, record.orderID);
            (void)persistPendingPlanPayments();
            co_await requote(client, plan, purchase->months, scope, generation);
        }
        throw StepFailure(std::move(*payError));
    }
    requireCurrent(scope, generation);
    const auto status = text::lowercased(text::trimmed(json::text(answer.if_contains("status"))));
    const auto paymentType = text::lowercased(
        text::trimmed(json::text(json::firstPresent(answer, {"paymentType", "payment_type"}))));
    const auto wallet = integerOr(answer, {"walletAppliedCents", "wallet_applied_cents"}, 0);
    const auto external = integerOr(answer, {"externalAmountCents", "external_amount_cents"}, 0);
    const auto lang = language();

    // Either sign is enough: nothing is left to pay externally, so no window is opened.
    if (status == "paid" || paymentType == "completed") {
        const double balance = json::number(
            json::firstPresent(answer, {"walletBalanceCents", "wallet_balance_cents"}));
        // The wallet is shown from the answer at once, ahead of the refresh below. 1250 cents give
        // a balance of 12.5 and balanceCents 1250.
        model_.set(&AppState::wallet, object{{"balance", balance / 100.0},
                                             {"balanceCents", json::toInt64Trunc(balance)}});
        // The order is closed locally before the refresh suspends, so a poll that wakes meanwhile
        // no longer finds it pending and stays silent.
        model_.desktop().completeCheckout(record.orderID);
        planPaymentSessions_.finish(scope, record.orderID);
        (void)persistPendingPlanPayments();
        model_.addLog("ok", localizedText(lang, UserText::paymentWalletDeducted));
        clearQuote();
        co_await model_.subscription().refreshAll(true, true);
        if (!*alive) throw CancellationError();
        requireCurrent(scope, generation);
        model_.showToast("ok", localizedText(language(), UserText::paymentWalletCompleted), false);
        co_return;
    }

    const auto url = json::text(json::firstPresent(answer, {"paymentUrl", "payment_url"}));
    const std::string ordersPath = "/me/orders?page=1&page_size=20";
    // The order exists but cannot be opened for payment. The reloaded list lets the user see it,
    // and the poll notices if it is settled later.
    if (url.empty()) {
        auto orders =
            co_await scopedRequest(client, ordersPath, methodGet, std::nullopt, scope, generation);
        model_.set(&AppState::orders, std::move(orders));
        model_.showToast("warn", localizedText(language(), UserText::paymentCreatedWithoutLink));
        if (record.orderID >= 1 && isCurrent(scope, generation)) {
            startPlanPaymentPolling(record.orderID, scope, generation);
        }
        co_return;
    }

    const auto currency = textOr(answer, {"currency"}, plan.currency);
    const auto expires =
        textOr(answer, {"paymentExpiresAt", "payment_expires_at"}, record.paymentExpiresAt);
    requireCurrent(scope, generation);
    // Turns the record into a live session that holds the payment link. An error from begin() is
    // reported as an invalid link, and no window is opened for it.
    auto begun = planPaymentSessions_.begin(
        scope, record.quoteID, record.orderID, plan.id, record.planCode,
        record.planName.empty() ? plan.name : record.planName, purchase->months, record.amountCents,
        record.createdAt, expires, url, currency, wallet, external);
    if (std::holds_alternative<PlanPaymentSessionError>(begun)) {
        throw StepFailure(shopError(3, localizedText(lang, UserText::paymentLinkInvalid)));
    }
    // The window opens only after the session is saved, so an order that can be paid is still
    // known after a restart.
    if (!persistPendingPlanPayments()) {
        throw StepFailure(shopError(5, localizedText(lang, UserText::paymentPendingOrderNotSaved)));
    }
    requireCurrent(scope, generation);
    // The error alternative has already thrown above, so the variant holds a session here.
    const bool shown = co_await presentPlanPayment(std::get<PlanPaymentSession>(begun));
    if (!*alive) throw CancellationError();
    if (shown) {
        model_.addLog("ok", localizedText(language(), UserText::paymentWalletReserved,
                                          {{"wallet", std::to_string(wallet)},
                                           {"external", std::to_string(external)}}));
    } else {
        // Not a failure of the purchase: the order and its session stay, the user is told to
        // continue it, and the steps below run as usual.
        model_.showToast("warn",
                         localizedText(language(), UserText::paymentWindowNotShownContinue));
    }
    auto orders =
        co_await scopedRequest(client, ordersPath, methodGet, std::nullopt, scope, generation);
    model_.set(&AppState::orders, std::move(orders));
    // startPlanPaymentPolling checks the scope and ignores a poll already running, so neither has
    // to be tested here.
    startPlanPaymentPolling(record.orderID, scope, generation);
}

}  // namespace tavrin
