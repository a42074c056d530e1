#include "integration/accountdata/AccountDataFixture.hpp"

#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/serialize.hpp>

namespace tavrin::testing {
namespace {

using Kind = desktop::DesktopCall::Kind;
using RouteSwitch = standins::service::ShopBook::RouteSwitch;
using namespace std::chrono_literals;

// With once set, the switch is used up by a single request, so a retry of the same route gets the
// shop's normal answer.
RouteSwitch failingOnce(unsigned status, std::string code, std::string message) {
    RouteSwitch routeSwitch;
    routeSwitch.status = status;
    routeSwitch.apiCode = std::move(code);
    routeSwitch.message = std::move(message);
    routeSwitch.once = true;
    return routeSwitch;
}

// Leaves the status alone: the request still gets its normal answer, just later, which opens a gap
// for a sign-out.
RouteSwitch lateOnce(std::chrono::milliseconds delay) {
    RouteSwitch routeSwitch;
    routeSwitch.delay = delay;
    routeSwitch.once = true;
    return routeSwitch;
}

// The purchase road over the stand-in's shop: quotes, orders, payment and the order poll in
// the test clock's time.
class PlanPayments : public AccountDataFixture {
public:
    // The base set-up comes first because the sign-in needs its model. A failed ASSERT here makes
    // the test framework skip the test body, so the tests may rely on two plans being loaded.
    void SetUp() override {
        AccountDataFixture::SetUp();
        user = signIn("pay@example.com");
        runFlow(model->subscription().refreshPlans(true));
        ASSERT_EQ(model->state().plans.size(), 2u);
    }

    standins::service::ShopBook& shop() { return standin->shop(); }
    PaymentsArea& payments() { return model->payments(); }
    // Works out the scope anew at each call, so after a change of account it looks for the new
    // account's record. The result is empty when there is none; check that before using the arrow
    // operator.
    std::optional<PendingPlanPaymentRecord> current() const {
        return model->payments().planPaymentSessions().currentRecord(model->planPaymentScope());
    }
    std::string toastMessage() const {
        return json::text(model->state().toast.if_contains("message"));
    }
    std::string toastLevel() const { return json::text(model->state().toast.if_contains("level")); }

    void quote(int planID, int months) {
        act(R"({"act":"planQuote","planId":)" + std::to_string(planID) + R"(,"months":)" +
            std::to_string(months) + "}");
    }
    // Sends no quote id: the model must already hold a quote for this plan and these months, so
    // call quote() with the same numbers first.
    void buy(int planID, int months, const std::string& channel = "card") {
        act(R"({"act":"plan","planId":)" + std::to_string(planID) + R"(,"months":)" +
            std::to_string(months) + R"(,"channel":")" + channel + R"("})");
    }
    // One poll period passes and the poll's request is answered.
    void pollOnce() {
        // The count must be taken before the clock moves, or a fast request would already be
        // included and the wait would time out.
        const auto before = statusRequests();
        clock->advance(PaymentsArea::pollInterval);
        // In a helper, a failed ASSERT returns from the helper and not from the calling test,
        // which runs on with the failure recorded.
        ASSERT_TRUE(actor.runUntil([&] { return statusRequests() > before; }, 30s));
        actor.runUntil([] { return false; }, 200ms);
    }
    std::size_t statusRequests() const {
        std::size_t count = 0;
        // Lookups of a single order are counted; the list of pending orders shares the path prefix
        // and is left out, as it is not a poll.
        for (const auto& request : standin->requests(host)) {
            if (request.method == "GET" && request.path.starts_with("/api/v1/shop/orders/") &&
                request.path != "/api/v1/shop/orders/pending")
                ++count;
        }
        return count;
    }
    std::vector<boost::json::object> bodiesOf(std::string_view path) const {
        std::vector<boost::json::object> bodies;
        for (const auto& request : standin->requests(host)) {
            if (request.method == "POST" &&
                request.path == std::string("/api/v1") + std::string(path)) {
                bodies.push_back(boost::json::parse(request.body).as_object());
            }
        }
        return bodies;
    }
    // Matching the end of the path finds "/pay" for any order number, while "/shop/orders" does
    // not match a pay request, whose path goes on after it.
    std::size_t postsEndingWith(std::string_view suffix) const {
        std::size_t count = 0;
        for (const auto& request : standin->requests(host)) {
            if (request.method == "POST" && request.path.ends_with(suffix)) ++count;
        }
        return count;
    }
    // Looks at the settings and not at the sessions in memory, so a test can tell whether a record
    // would outlast the model.
    bool stored() const { return settingsStore->contains(PaymentsArea::pendingPlanPaymentsKey); }

    std::string user;
};

TEST_F(PlanPayments, TheRoadEndsWhenThePollSeesThePayment) {
    quote(2, 12);
    const auto quoteID = json::text(model->state().planCheckoutQuote.if_contains("quoteId"));
    ASSERT_FALSE(quoteID.empty());
    buy(2, 12);
    const auto presented = desktop.calls(Kind::presentCheckout);
    ASSERT_EQ(presented.size(), 1u);
    const auto orderID = presented[0].checkoutRequest.orderID;
    EXPECT_EQ(presented[0].checkoutRequest.paymentURL,
              "https://127.0.0.1/checkout/" + std::to_string(orderID));
    // The amount is for the whole term: 12 months at 1990 cents are 23880 cents, shown as $238.80.
    EXPECT_EQ(presented[0].checkoutRequest.detail, "TAVRIN \u00b7 $238.80");
    EXPECT_EQ(desktop.desktopState().presentedOrderID, orderID);
    const auto orders = bodiesOf("/shop/orders");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(json::text(orders[0].if_contains("quoteId")), quoteID);
    EXPECT_EQ(json::text(orders[0].if_contains("source")), "linux");
    EXPECT_EQ(
        boost::json::value(bodiesOf("/shop/orders/" + std::to_string(orderID) + "/pay").at(0)),
        boost::json::parse(R"({"channel":"card","expectedWalletAppliedCents":0})"));
    EXPECT_TRUE(stored());

    pollOnce();  // still pending
    EXPECT_TRUE(current());
    shop().setOrderStatus(orderID, "paid");
    // The shop still knows the order as "paid" but reports it with blanks and capitals, so the
    // model has to trim and ignore case to notice the payment.
    shop().setStatusSpelling("paid", " PAID ");
    pollOnce();
    // The success message comes after the plan has been synchronised, which takes further requests
    // once the poll is answered, hence the wait.
    ASSERT_TRUE(actor.runUntil(
        [&] { return toastMessage() == "Payment succeeded and plans refreshed automatically"; },
        30s));
    EXPECT_EQ(toastLevel(), "ok");
    EXPECT_TRUE(logged("ok", "Order paid. Syncing plan"));
    // The refreshed account shows the plan bought.
    EXPECT_EQ(json::text(json::asObject(model->state().dashboard.if_contains("subscription"))
                             .if_contains("planName")),
              "Pro");
    EXPECT_EQ(desktop.desktopState().presentedOrderID, 0);
    EXPECT_FALSE(current());
    EXPECT_FALSE(stored());
    EXPECT_TRUE(model->state().planCheckoutQuote.empty());
    // The polling key may be released a little later than the record, so this waits where the
    // checks above look at once.
    EXPECT_TRUE(actor.runUntil([&] { return payments().paymentPollingKeys().empty(); }, 10s));
}

TEST_F(PlanPayments, AWalletThatCoversTheOrderSettlesItWithoutAWindow) {
    // The balance is far above the price of 990 cents, so nothing is left to pay by card: 100000 -
    // 990 = 99010 remain.
    shop().setWalletBalance(user, 100000);
    quote(1, 1);
    buy(1, 1);
    EXPECT_TRUE(desktop.calls(Kind::presentCheckout).empty());
    // buy() asked for "card", yet the pay request names the wallet, because the model changes the
    // channel when the wallet covers the full amount.
    EXPECT_EQ(json::text(bodiesOf("/shop/orders/101/pay").at(0).if_contains("channel")), "wallet");
    EXPECT_EQ(shop().walletBalance(user), 100000 - 990);
    // The refreshed wallet feed shows what the settlement spent.
    const auto* balance = model->state().wallet.if_contains("balanceCents");
    ASSERT_NE(balance, nullptr);
    EXPECT_EQ(balance->to_number<std::int64_t>(), 100000 - 990);
    EXPECT_EQ(toastMessage(), "Payment completed and plans refreshed");
    EXPECT_TRUE(logged("ok", "Order completed and wallet funds deducted"));
    EXPECT_FALSE(current());
    EXPECT_FALSE(stored());
}

TEST_F(PlanPayments, UnusableLinksKeepTheOrderWithoutAPage) {
    // The links fail in different ways: plain http, https without a host, and two schemes that are
    // not web addresses at all.
    for (const char* url : {"http://127.0.0.1/checkout/1", "https:///checkout",
                            "javascript:alert(1)", "data:text/html,pay"}) {
        SCOPED_TRACE(url);
        shop().setPaymentURLOverride(std::string(url));
        quote(1, 1);
        buy(1, 1);
        EXPECT_EQ(model->state().errorMessage,
                  "Unable to continue payment: The payment link is invalid or insecure. Continue "
                  "from the orders page.");
        ASSERT_TRUE(current());
        EXPECT_GE(current()->orderID, 1);
        EXPECT_TRUE(desktop.calls(Kind::presentCheckout).empty());
        // The same order is paid again next time ("auto", the order exists).
        shop().setOrderStatus(current()->orderID, "cancelled");
        // The synchronisation learns that the order was cancelled and drops its record. Without
        // that, the next round would meet the order left by this one.
        runFlow(model->subscription().refreshAll(true, false));
        EXPECT_FALSE(current());
    }
}

TEST_F(PlanPayments, NoLinkOrNoWindowStillPollsTheOrder) {
    shop().setPaymentURLOverride(std::string());
    quote(1, 1);
    buy(1, 1);
    EXPECT_EQ(toastMessage(),
              "The order was created without a payment link. Please try again shortly.");
    EXPECT_EQ(payments().paymentPollingKeys().size(), 1u);
    // The first order has to end before the second half, or the next purchase would run into it.
    shop().setOrderStatus(current()->orderID, "cancelled");
    pollOnce();
    EXPECT_TRUE(actor.runUntil([&] { return !current(); }, 10s));

    // nullopt lifts the override, so the shop hands out its own link again and the hidden window
    // is the one thing that can fail below.
    shop().setPaymentURLOverride(std::nullopt);
    desktop.setCheckoutShown(false);
    quote(1, 1);
    buy(1, 1);
    EXPECT_EQ(toastMessage(),
              "The in-app payment window could not be shown. Select Continue payment to retry.");
    EXPECT_EQ(payments().paymentPollingKeys().size(), 1u);
    ASSERT_TRUE(current());
}

TEST_F(PlanPayments, RestoreSkipsAnUnreadableOrderAndDropsTheOldForm) {
    const auto scope = model->planPaymentScope();
    auto good = PendingPlanPaymentRecord::make(scope, "q-9", 55, 2, "pro", "Pro", 1, 30, 1990, "",
                                               "", "USD", 0, 1990)
                    .toJSON();
    auto bad = good;
    // The order number becomes text and the account a different one. The damaged entry is placed
    // first in the array, so restoring has to get past it to reach order 55.
    bad["orderID"] = "56";
    bad["accountKey"] = "other@example.com";
    settingsStore->set(PaymentsArea::pendingPlanPaymentsKey, boost::json::array{bad, good});
    // The value under the old key is not converted: the key is gone after the restore and one
    // record, order 55, remains.
    settingsStore->set(PaymentsArea::legacyPendingPlanPaymentsKey, "old");
    payments().restorePendingPlanPayments();
    ASSERT_TRUE(current());
    EXPECT_EQ(current()->orderID, 55);
    EXPECT_FALSE(settingsStore->contains(PaymentsArea::legacyPendingPlanPaymentsKey));
    EXPECT_EQ(payments().planPaymentSessions().recordsForPersistence().size(), 1u);
}

TEST_F(PlanPayments, FailedStatusRequestsWarnOnTheFirstAndEveryTwentieth) {
    quote(1, 1);
    buy(1, 1);
    RouteSwitch down;
    down.status = 500;
    down.apiCode = "SERVER_ERROR";
    down.message = "Status down";
    // Without once, the switch stays in force for all 40 polls.
    shop().setSwitch("status", down);
    for (int i = 0; i < 40; ++i) pollOnce();
    std::size_t warnings = 0;
    for (const auto& line : model->state().logs) {
        if (line.level == "warn" && line.message == "Order status query failed: Status down") {
            ++warnings;
        }
    }
    // Failures 1, 20 and 40 are logged. Counting the twenty from the first warning instead would
    // give 1 and 21, which makes two.
    EXPECT_EQ(warnings, 3u);
    EXPECT_TRUE(current()) << "failures never end a poll";
    EXPECT_EQ(payments().paymentPollingKeys().size(), 1u);
}

TEST_F(PlanPayments, TheServicesPendingOrderIsAdoptedAndARequoteCodeDropsTheIntent) {
    // An order made elsewhere for this account.
    const auto elsewhere = shop().quote(user, data().document("", "", "/shop/plans"),
                                        boost::json::object{{"planId", 2}, {"months", 1}});
    // Made directly in the shop, so the model has not heard of this order until its own purchase
    // is refused.
    const auto made = shop().createOrder(
        user, {{"planId", 2}, {"months", 1}, {"quoteId", elsewhere.data.at("quoteId")}});
    const auto elsewhereID = made.data.at("id").as_int64();
    quote(1, 1);
    buy(1, 1);
    EXPECT_EQ(model->state().errorMessage,
              "Unable to continue payment: A pending order already exists");
    ASSERT_TRUE(current());
    // After the refusal the model holds the shop's order, for plan 2, in place of the plan 1
    // purchase it tried.
    EXPECT_EQ(current()->orderID, elsewhereID);
    EXPECT_EQ(current()->planID, 2);
    // Another plan is pending now: a conflict, nothing sent.
    const auto sent = bodiesOf("/shop/orders").size();
    buy(1, 1);
    EXPECT_EQ(toastMessage(), "Complete or cancel the current pending order first.");
    EXPECT_EQ(bodiesOf("/shop/orders").size(), sent);
    act(R"({"act":"cancelPlanPayment","orderId":)" + std::to_string(elsewhereID) + "}");
    EXPECT_EQ(toastMessage(), "Pending order cancelled");
    EXPECT_FALSE(current());

    // A stale quote cannot be used again, so the model drops the record and fetches a new quote
    // itself; the differing quote ids below show that.
    shop().setSwitch("orders", failingOnce(422, "SHOP_QUOTE_STALE", "Quote stale"));
    quote(1, 1);
    const auto first = json::text(model->state().planCheckoutQuote.if_contains("quoteId"));
    buy(1, 1);
    EXPECT_EQ(model->state().errorMessage, "Unable to continue payment: Quote stale");
    EXPECT_FALSE(current());
    EXPECT_FALSE(stored());
    const auto requoted = json::text(model->state().planCheckoutQuote.if_contains("quoteId"));
    EXPECT_FALSE(requoted.empty());
    EXPECT_NE(requoted, first);
}

TEST_F(PlanPayments, ARetryCodeKeepsTheIntentAcrossARestartWithTheSameQuote) {
    shop().setSwitch("orders", failingOnce(503, "SERVER_BUSY", "Busy"));
    quote(2, 12);
    const auto quoteID = json::text(model->state().planCheckoutQuote.if_contains("quoteId"));
    buy(2, 12);
    EXPECT_EQ(model->state().errorMessage, "Unable to continue payment: Busy");
    ASSERT_TRUE(current());
    // Order number 0 marks an intent: the purchase is remembered, but the shop has not confirmed
    // an order for it.
    EXPECT_EQ(current()->orderID, 0);
    ASSERT_TRUE(stored());

    // A restart: a new model over the same settings, the same session.
    const auto state = model->state();
    model.reset();
    actor.poll();
    model = makeModel();
    // Just the session is carried over by hand. The pending purchase is left out on purpose of the
    // check, as it has to come back from the settings.
    for (auto field : {&AppState::apiBase, &AppState::deviceId, &AppState::email, &AppState::token,
                       &AppState::refreshToken}) {
        model->set(field, state.*field);
    }
    model->payments().restorePendingPlanPayments();
    runFlow(model->subscription().refreshAll(true, false));
    ASSERT_TRUE(current()) << "an intent survives the synchronisation";
    EXPECT_EQ(current()->quoteID, quoteID);

    act(R"({"act":"resumePlanPayment","orderId":"0"})");
    // Together the act and this call send one order request and open one page; the other of the
    // two bodies below is the attempt that was answered with 503.
    runFlow(model->payments().continuePendingPlanPayment(0));
    const auto orders = bodiesOf("/shop/orders");
    ASSERT_EQ(orders.size(), 2u);
    // Using the first quote id again ties the second attempt to the same purchase.
    EXPECT_EQ(json::text(orders[1].if_contains("quoteId")), quoteID);
    EXPECT_EQ(desktop.calls(Kind::presentCheckout).size(), 1u);
    EXPECT_GE(current()->orderID, 1);
}

TEST_F(PlanPayments, AnExpiredTokenIsRefreshedOnceInEachRequest) {
    // Reads the token when called, so after a refresh it expires the new token and not the one
    // from the start of the test.
    const auto expire = [&] { standin->accounts().expireAccessToken(model->state().token); };
    expire();
    quote(1, 1);
    EXPECT_FALSE(model->state().planCheckoutQuote.empty());

    // A 401 on the pay request: the retry pays the order it made, never a second one.
    shop().setSwitch("pay", failingOnce(401, "AUTH_TOKEN_EXPIRED", "Expired"));
    buy(1, 1);
    EXPECT_EQ(bodiesOf("/shop/orders").size(), 1u);
    EXPECT_EQ(desktop.calls(Kind::presentCheckout).size(), 1u);
    EXPECT_TRUE(model->state().errorMessage.empty()) << model->state().errorMessage;
    const auto orderID = current()->orderID;

    // The poll takes the token of its time, and refreshes it itself.
    expire();
    const auto refreshes = standin->accounts().refreshesGranted();
    shop().setOrderStatus(orderID, "paid");
    pollOnce();
    ASSERT_TRUE(actor.runUntil([&] { return !current(); }, 30s));
    // One refresh serves the poll and the synchronisation that follows the payment.
    EXPECT_EQ(standin->accounts().refreshesGranted(), refreshes + 1);

    // And cancel makes its client inside the retried block.
    quote(1, 1);
    buy(1, 1);
    expire();
    act(R"({"act":"cancelPlanPayment","orderId":)" + std::to_string(current()->orderID) + "}");
    EXPECT_EQ(toastMessage(), "Pending order cancelled");
    EXPECT_FALSE(current());
}

TEST_F(PlanPayments, CancelReadsEachSpellingOfTheSettledStatuses) {
    // The toast is null where the cancellation is not confirmed, because that case is checked
    // through errorMessage.
    const struct {
        const char* answer;
        const char* toast;
        bool settled;
    } cases[] = {
        {"Canceled", "Pending order cancelled", true},
        {" PAID ", "The order was already paid; plans were refreshed.", true},
        {"expired", "Pending order cancelled", true},
        {"pending", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // A settled case leaves no order, so the next round buys a new one. The guard matters if a
        // case is added after "pending", which keeps its order.
        if (!current()) {
            quote(1, 1);
            buy(1, 1);
        }
        ASSERT_TRUE(current());
        shop().setCancelAnswer(std::string(c.answer));
        // Two cases expect the same message, so one left from an earlier round could otherwise
        // pass for a new one.
        model->set(&AppState::toast, boost::json::object{});
        const auto orderID = current()->orderID;
        act(R"({"act":"cancelPlanPayment","orderId":)" + std::to_string(orderID) + "}");
        if (c.settled) {
            EXPECT_EQ(toastMessage(), c.toast);
            EXPECT_FALSE(current());
        } else {
            EXPECT_EQ(model->state().errorMessage,
                      "Unable to cancel the order: The server did not confirm that the order was "
                      "cancelled.");
            EXPECT_TRUE(current());
        }
    }
}

TEST_F(PlanPayments, TheNewestQuoteRequestWinsAndOnlyItsPlanIsBought) {
    // The first quote request is held for 400 ms and the second is answered at once, so the
    // answers arrive in the reverse order of the requests.
    shop().queueQuoteDelays({400ms, 0ms});
    auto older = post(R"({"act":"planQuote","planId":1,"months":1})");
    // The first request must have reached the shop before the second is sent, or the delays could
    // go to the wrong ones.
    ASSERT_TRUE(waitForRequests("/shop/quote", 1));
    auto newer = post(R"({"act":"planQuote","planId":2,"months":1})");
    finish(newer);
    finish(older);
    EXPECT_EQ(model->state().planCheckoutQuote.at("planId").as_int64(), 2);
    // The quote held is for plan 2, so buying plan 1 is refused before any order request is sent.
    buy(1, 1);
    EXPECT_EQ(model->state().errorMessage,
              "Unable to continue payment: The quote expired. Please review it again.");
    EXPECT_TRUE(bodiesOf("/shop/orders").empty());
}

TEST_F(PlanPayments, SigningOutDuringARequestWritesAndShowsNothingForTheNextAccount) {
    for (const char* route : {"orders", "pay"}) {
        SCOPED_TRACE(route);
        RouteSwitch slow;
        slow.delay = 500ms;
        slow.once = true;
        shop().setSwitch(route, slow);
        quote(1, 1);
        const auto suffix = std::string(route) == "orders" ? "/shop/orders" : "/pay";
        // Requests from the earlier round are still in the list, so the wait below looks for an
        // increase and not for a fixed number.
        const auto sent = postsEndingWith(suffix);
        auto buying = post(R"({"act":"plan","planId":1,"months":1,"channel":"card"})");
        // Signing out has to fall inside the 500 ms delay: after the request has arrived and
        // before its answer does.
        ASSERT_TRUE(actor.runUntil([&] { return postsEndingWith(suffix) > sent; }, 30s));
        signOut();
        finish(buying);
        EXPECT_TRUE(desktop.calls(Kind::presentCheckout).empty());
        EXPECT_NE(toastLevel(), "err");
        EXPECT_TRUE(payments().paymentPollingKeys().empty());
        signIn(std::string("next-") + route + "@example.com");
        EXPECT_FALSE(current());
        // Loads the plans for the new account, as SetUp does for the first, before the next round
        // asks for a quote.
        runFlow(model->subscription().refreshPlans(true));
    }
}

TEST_F(PlanPayments, RedeemCodes) {
    shop().addRedeemCode("GIFT-1", "Pro");
    act(R"({"act":"redeem","redeemCode":"  GIFT-1 \n"})");
    EXPECT_EQ(toastMessage(),
              "Redeem code successful~ Redeemed plan: Pro. The new plan will automatically take "
              "effect after the existing plan is exhausted!");
    EXPECT_EQ(json::text(json::asObject(model->state().dashboard.if_contains("subscription"))
                             .if_contains("planName")),
              "Pro");
    // The blanks and the line break around the code are removed before it is sent.
    EXPECT_EQ(json::text(bodiesOf("/me/redeem").at(0).if_contains("code")), "GIFT-1");

    act(R"({"act":"redeem","redeemCode":"GIFT-1"})");
    EXPECT_EQ(model->state().errorMessage, "Redeem failed: Invalid redeem code");
    act(R"({"act":"redeem","redeemCode":" \n"})");
    EXPECT_TRUE(logged("warn", "Enter a redeem code first"));
    // The repeated code was sent and refused, while the blank one stopped in the model: two
    // requests for three acts.
    EXPECT_EQ(bodiesOf("/me/redeem").size(), 2u);

    // A success that lands after a sign-out is dropped.
    shop().addRedeemCode("GIFT-2", "Basic");
    shop().setSwitch("redeem", lateOnce(400ms));
    auto late = post(R"({"act":"redeem","redeemCode":"GIFT-2"})");
    // Two requests were sent above, so the third is the delayed one; signing out earlier could
    // stop it from being sent at all.
    ASSERT_TRUE(waitForRequests("/me/redeem", 3));
    signOut();
    finish(late);
    EXPECT_FALSE(logged("ok", "Redeemed plan: Basic"));

    act(R"({"act":"redeem","redeemCode":"GIFT-2"})");
    EXPECT_TRUE(logged("warn", "Sign in before redeeming a plan"));
    // Redeeming while signed out also leads the user to the account page.
    EXPECT_EQ(model->state().page, TeskPage::account);
}

}  // namespace
}  // namespace tavrin::testing
