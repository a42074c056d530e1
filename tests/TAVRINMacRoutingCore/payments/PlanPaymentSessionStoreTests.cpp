/*
 * Exercises the store that keeps pending plan payments by account scope: a record that can be
 * saved and, once a payment page is open, a session held in memory. A payment starts as a creation
 * intent with order id 0, becomes a created order and gains a session from begin. From then on
 * action chooses how to continue, synchronizePending replaces the record with the service's view,
 * and finish removes it.
 */
#include "TAVRINMacRoutingCore/payments/PlanPaymentSessionStore.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace tavrin {
namespace {

using Kind = PlanPaymentAction::Kind;

const PlanPaymentScope scope = PlanPaymentScope::make("https://api.example.com", 7, "a@x.com");

// The defaults give a usable record for the shared scope. An order id of 0 makes it an intent: a
// quote whose order does not exist yet.
PendingPlanPaymentRecord order(std::int64_t orderID, std::int64_t planID = 5,
                               std::int64_t months = 1, std::string createdAt = "",
                               PlanPaymentScope owner = scope) {
    return PendingPlanPaymentRecord::make(std::move(owner), "q", orderID, planID, "pro", "Pro",
                                          months, 30, 1000, createdAt, "", "USD", 0, 1000);
}

TEST(PlanPaymentSessionStore, LoadingDropsUnusableRecordsAndKeepsOnePerAccount) {
    auto intent = order(0);
    auto noQuote = order(0);
    noQuote.quoteID.clear();
    auto noPlan = order(3, 0);
    auto noKey = order(4);
    noKey.scope.accountKey.clear();
    EXPECT_EQ(PlanPaymentSessionStore({intent}).currentRecord(scope), intent);
    // An intent without a quote id, an order without a plan and a record without an account key
    // are dropped. The intent above shows that order id 0 alone is no reason to drop a record.
    EXPECT_TRUE(PlanPaymentSessionStore({noQuote, noPlan, noKey}).recordsForPersistence().empty());

    // When records of one scope compete, the higher order id wins, then the later creation time,
    // and on a full tie the one listed first.
    EXPECT_EQ(PlanPaymentSessionStore({order(10), order(12)}).currentRecord(scope)->orderID, 12);
    EXPECT_EQ(
        PlanPaymentSessionStore({order(12, 5, 1, "2026-01-02"), order(12, 5, 1, "2026-01-03")})
            .currentRecord(scope)
            ->createdAt,
        "2026-01-03");
    auto first = order(12, 5, 1, "same");
    auto second = order(12, 6, 1, "same");
    EXPECT_EQ(PlanPaymentSessionStore({first, second}).currentRecord(scope)->planID, 5);

    // Saved under the user id and under the e-mail: two keys, and the next store removes both.
    auto byMail =
        order(9, 5, 1, "", PlanPaymentScope::make("https://api.example.com", 0, "a@x.com"));
    PlanPaymentSessionStore both({order(8), byMail});
    EXPECT_EQ(both.recordsForPersistence().size(), 2u);
    // One user id is unknown, so the two scopes match by e-mail although their storage keys
    // differ. Replacing by key alone would leave the second record behind.
    both.rememberCreatedOrder(scope, "q", 20, 5, "", "", 1, 0, 0, "", "", "USD", 0, 0);
    EXPECT_EQ(both.recordsForPersistence().size(), 1u);
}

TEST(PlanPaymentSessionStore, ActionFollowsTheLiveSessionThenTheRecord) {
    // Zero months count as a match for the stored one-month order in the second row. A different
    // plan is a conflict with or without an open page, and so is a different number of months for
    // a stored order.
    const struct {
        std::optional<PendingPlanPaymentRecord> record;
        bool live;
        std::int64_t planID, months;
        Kind expected;
    } cases[] = {
        {std::nullopt, false, 5, 1, Kind::createOrder}, {order(12), false, 5, 0, Kind::resumeOrder},
        {order(0), false, 5, 1, Kind::resumeCreation},  {order(12), false, 5, 3, Kind::conflict},
        {order(12), false, 6, 1, Kind::conflict},       {order(12), true, 5, 1, Kind::resume},
        {order(12), true, 6, 1, Kind::conflict},
    };
    for (const auto& c : cases) {
        PlanPaymentSessionStore store;
        if (c.record)
            store.rememberCreatedOrder(scope, "q", c.record->orderID, 5, "", "", 1, 0, 0, "", "",
                                       "USD", 0, 0);
        // An intent has no created order, so the row with order id 0 swaps in a store loaded from
        // the record and discards what the call above did.
        if (c.record && c.record->orderID == 0) store = PlanPaymentSessionStore({*c.record});
        if (c.live) {
            // The page is opened for plan 5 whatever the row asks, so the row with plan 6 meets a
            // live session of another plan.
            ASSERT_TRUE(std::holds_alternative<PlanPaymentSession>(store.begin(
                scope, "", 12, 5, "", "", 1, 0, "", "", "https://pay.example.com/x", "USD", 0, 1)));
        }
        const auto action = store.action(scope, c.planID, c.months);
        EXPECT_EQ(action.kind, c.expected) << c.planID << "/" << c.months;
        if (c.expected == Kind::conflict && c.live) {
            EXPECT_EQ(action.record->planID, 5);
        }
    }
}

TEST(PlanPaymentSessionStore, TransitionsOfOnePendingOrder) {
    PlanPaymentSessionStore store;
    // The quote id is trimmed here, which is why "q1" further down counts as the same quote.
    auto intent =
        store.rememberCreationIntent(scope, " q1 ", 5, "pro", "Pro", 1, 30, 1000, "usd", 0, 1000);
    ASSERT_TRUE(std::holds_alternative<PendingPlanPaymentRecord>(intent));
    // The same quote again returns the first intent, whatever the amounts.
    auto again = store.rememberCreationIntent(scope, "q1", 5, "pro", "Pro", 0, 30, 1, "usd", 0, 1);
    EXPECT_EQ(std::get<PendingPlanPaymentRecord>(again),
              std::get<PendingPlanPaymentRecord>(intent));
    // While q1 is pending, a different quote is refused instead of replacing it.
    EXPECT_TRUE(std::holds_alternative<PlanPaymentSessionError>(
        store.rememberCreationIntent(scope, "q2", 5, "", "", 1, 0, 0, "", 0, 0)));

    store.rememberCreatedOrder(scope, "q1", 12, 5, "pro", "", 1, 30, 0, "", "", "USD", 0, 1000);
    // Once q1 has an order, even the same quote cannot go back to being an intent.
    EXPECT_TRUE(std::holds_alternative<PlanPaymentSessionError>(
        store.rememberCreationIntent(scope, "q1", 5, "", "", 1, 0, 0, "", 0, 0)));

    for (const char* bad : {"http://pay.example.com/x", "https:///x", "javascript:alert(1)",
                            "data:text/html,x", "/relative", "not a url"}) {
        EXPECT_EQ(std::get<PlanPaymentSessionError>(
                      store.begin(scope, "", 12, 5, "", "", 1, 0, "", "", bad, "USD", 0, 1000)),
                  PlanPaymentSessionError::insecurePaymentURL)
            << bad;
    }
    EXPECT_TRUE(store.activeSessions().empty());
    auto begun = store.begin(scope, "", 12, 5, "", "", 1, 0, "", "", " HTTPS://pay.example.com/x ",
                             "USD", 0, 1000);
    const auto& session = std::get<PlanPaymentSession>(begun);
    // The amount is 0 + 1000 from its two parts. No quote id was passed to begin, so q1 comes from
    // the stored order 12, as the duration of 30 does.
    EXPECT_EQ(session.record.amountCents, 1000);
    EXPECT_EQ(session.record.durationDays, 30) << "the same order keeps its duration";
    EXPECT_EQ(session.record.quoteID, "q1");
    EXPECT_EQ(store.session(scope, 12), session);

    // The service's record of the same order keeps the page; another order drops it.
    auto server = order(12);
    server.planName = "Server name";
    store.synchronizePending(server, scope);
    // The URL keeps its spelling apart from the trimmed blanks, as the upper-case scheme shows.
    EXPECT_EQ(store.session(scope, 12)->paymentURL, "HTTPS://pay.example.com/x");
    EXPECT_EQ(store.currentRecord(scope)->planName, "Server name");
    store.synchronizePending(order(13), scope);
    EXPECT_FALSE(store.session(scope, 12));
    // Order 12 was replaced by 13, and plan 6 is not the stored plan 5. Both calls are refused and
    // leave order 13 in place to be finished.
    EXPECT_FALSE(store.finish(scope, 12));
    EXPECT_FALSE(store.discard(scope, 6, 1));
    EXPECT_TRUE(store.finish(scope, 13));
    EXPECT_FALSE(store.currentRecord(scope));

    store.synchronizePending(order(14), scope);
    // No order from the service means that nothing is pending, so the local record goes too.
    store.synchronizePending(std::nullopt, scope);
    EXPECT_FALSE(store.currentRecord(scope));
}

TEST(PlanPaymentSessionStore, PersistsInScopeOrder) {
    const auto b = PlanPaymentScope::make("https://b.example.com", 1, "z@x");
    const auto a2 = PlanPaymentScope::make("https://a.example.com", 2, "y@x");
    const auto a1 = PlanPaymentScope::make("https://a.example.com", 1, "z@x");
    PlanPaymentSessionStore store;
    // The owners go in opposite to the expected order, and the shared order id 3 does not make
    // them collide. User id 1 puts a1 before a2, although its account key z@x sorts after y@x.
    for (const auto& owner : {b, a2, a1}) {
        store.rememberCreatedOrder(owner, "", 3, 5, "", "", 1, 0, 0, "", "", "USD", 0, 0);
    }
    const auto records = store.recordsForPersistence();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].scope, a1);
    EXPECT_EQ(records[1].scope, a2);
    EXPECT_EQ(records[2].scope, b);
    // Clearing the sessions held in memory leaves the records to be saved untouched.
    store.clearRuntimeSessions();
    EXPECT_EQ(store.recordsForPersistence().size(), 3u);
}

}  // namespace
}  // namespace tavrin
