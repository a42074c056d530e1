/*
 * Pins how a pending plan payment is identified, read and stored. A scope ties the payment to an
 * API base and an account, and its matching decides whether a record belongs to the current user.
 * Reading is lenient about absent or null keys but strict about wrong types, and a record built by
 * make must survive writing and reading unchanged.
 */
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <limits>

namespace tavrin {
namespace {

TEST(PlanPaymentScope, NormalizesAPIBases) {
    // Surrounding blanks, the query, the fragment and trailing slashes go, and scheme and host are
    // lower-cased; a port stays. Text without a scheme just loses its outer slashes, so "
    // /just/a/path/ " becomes "just/a/path".
    const struct {
        const char* base;
        const char* expected;
    } cases[] = {
        {"  HTTPS://API.Example.COM/api/v1/?x=1#frag \n", "https://api.example.com/api/v1"},
        {"https://api.example.com/", "https://api.example.com"},
        {"https://api.example.com//api//", "https://api.example.com/api"},
        {"https://API.example.com:8443/v1", "https://api.example.com:8443/v1"},
        {" /just/a/path/ ", "just/a/path"},
        {"word", "word"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlanPaymentScope::normalizeAPIBase(c.base), c.expected) << c.base;
    }
}

TEST(PlanPaymentScope, MatchesByUserIDWhenBothKnownElseByAccountKey) {
    // Two known ids decide alone: 7 and 7 match despite different keys, while 7 and 8 differ
    // despite equal ones. An id of 0 means unknown, and then the account key decides.
    const struct {
        std::int64_t a, b;
        const char* keyA;
        const char* keyB;
        bool matches;
    } cases[] = {
        {7, 7, "a@x", "b@x", true},  {7, 0, "a@x", "a@x", true}, {7, 0, "a@x", "b@x", false},
        {7, 8, "a@x", "a@x", false}, {0, 0, "a@x", "a@x", true},
    };
    for (const auto& c : cases) {
        const PlanPaymentScope a("https://h", c.a, c.keyA);
        const PlanPaymentScope b("https://h", c.b, c.keyB);
        EXPECT_EQ(a.matches(b), c.matches) << c.a << "/" << c.b;
        EXPECT_EQ(b.matches(a), c.matches);
    }
    EXPECT_FALSE(
        PlanPaymentScope("https://h", 7, "a").matches(PlanPaymentScope("https://g", 7, "a")));
    EXPECT_EQ(PlanPaymentScope("https://h", 5, "a@x").storageKey(), "https://h|u:5");
    EXPECT_EQ(PlanPaymentScope("https://h", 0, "a@x").storageKey(), "https://h|e:a@x");
    // A negative id counts as unknown, the same as 0.
    EXPECT_EQ(PlanPaymentScope::make("https://h/", -3, " A@X ").userID, 0);
}

TEST(PendingPlanPaymentRecord, ARawRecordMatchesTheScopeOfTheSameValues) {
    PendingPlanPaymentRecord record;
    record.scope = PlanPaymentScope("https://API.example.com/api/v1/", 0, " Pia@Example.com ");
    EXPECT_TRUE(record.matches(
        PlanPaymentScope::make("https://api.example.com/api/v1", 0, "pia@example.com")));
}

TEST(PendingPlanPaymentRecord, ReadsEachKeyWithItsDefault) {
    // An amount of 0 is derived from its parts, so 300 + 700 gives 1000; a negative wallet part
    // counts as 0 and leaves 700. Months below 1 become 1. Null reads like an absent key, but a
    // present empty currency stays empty instead of becoming USD.
    const struct {
        const char* json;
        std::int64_t months, amount, wallet;
        const char* currency;
    } cases[] = {
        {"{}", 1, 0, 0, "USD"},
        {R"({"amountCents":0,"walletAppliedCents":300,"externalAmountCents":700})", 1, 1000, 300,
         "USD"},
        {R"({"walletAppliedCents":-5,"externalAmountCents":700})", 1, 700, 0, "USD"},
        {R"({"months":0})", 1, 0, 0, "USD"},
        {R"({"months":-3})", 1, 0, 0, "USD"},
        {R"({"months":12,"currency":" eur "})", 12, 0, 0, "EUR"},
        {R"({"currency":""})", 1, 0, 0, ""},
        {R"({"currency":null,"months":null})", 1, 0, 0, "USD"},
        // The sum saturates instead of wrapping.
        {R"({"walletAppliedCents":9223372036854775807,"externalAmountCents":5})", 1,
         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), "USD"},
    };
    for (const auto& c : cases) {
        const auto record = PendingPlanPaymentRecord::fromJSON(boost::json::parse(c.json));
        ASSERT_TRUE(record) << c.json;
        EXPECT_EQ(record->months, c.months) << c.json;
        EXPECT_EQ(record->amountCents, c.amount) << c.json;
        EXPECT_EQ(record->walletAppliedCents, c.wallet) << c.json;
        EXPECT_EQ(record->currency, c.currency) << c.json;
        EXPECT_EQ(record->orderID, 0);
    }
}

TEST(PendingPlanPaymentRecord, AWronglyTypedKeyMakesTheObjectUnreadable) {
    // 18446744073709551615 does not fit a signed 64-bit id, and 1.5 is not cut to 1. One such
    // value rejects the whole record rather than falling back to a default.
    for (const char* json : {R"({"orderID":"12"})", R"({"planCode":5})", R"({"months":1.5})",
                             R"({"orderID":18446744073709551615})", R"({"userID":true})", "[]"}) {
        EXPECT_FALSE(PendingPlanPaymentRecord::fromJSON(boost::json::parse(json))) << json;
    }
}

TEST(PendingPlanPaymentRecord, RoundTripsThroughItsStoredForm) {
    // The total is passed as 0, so make fills it with 100 + 900. The quote id is trimmed and the
    // currency upper-cased at this point, before the record is stored.
    const auto record = PendingPlanPaymentRecord::make(
        PlanPaymentScope::make("https://api.example.com/api/v1", 42, "pia@example.com"), " q-1 ",
        12, 3, "pro", "Pro", 12, 365, 0, "2026-01-01T00:00:00Z", "", "usd", 100, 900);
    EXPECT_EQ(record.amountCents, 1000);
    EXPECT_EQ(record.quoteID, "q-1");
    EXPECT_EQ(record.currency, "USD");
    const auto json = record.toJSON();
    // Adding or removing a stored key changes this count; toJSON and fromJSON have to change
    // together.
    EXPECT_EQ(json.size(), 16u);
    EXPECT_EQ(PendingPlanPaymentRecord::fromJSON(json), record);
}

}  // namespace
}  // namespace tavrin
