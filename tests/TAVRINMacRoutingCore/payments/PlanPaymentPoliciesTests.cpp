/*
 * Pins the small decisions around paying for a plan: whether a failed attempt is retried or quoted
 * anew, what an order status means, and whether a late result still counts. Such a result is
 * current only while its generation, scope and sign-in hold, and a counter gate lets just the
 * newest operation finish. The last test fixes how cents become text for a language.
 */
#include "TAVRINMacRoutingCore/payments/LatestOperationGate.hpp"
#include "TAVRINMacRoutingCore/payments/PaymentMoneyText.hpp"
#include "TAVRINMacRoutingCore/payments/PlanPaymentPolicies.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin {
namespace {

TEST(PlanPaymentFailurePolicy, RequotesOnlyTheListedCodes) {
    using D = PlanPaymentFailureDisposition;
    // Codes are trimmed and compared without regard to case, but in full: SHOP_QUOTE is no match
    // for SHOP_QUOTE_STALE, nor PAY_404 for SHOP_404. An unlisted code keeps the payment for a
    // retry.
    const struct {
        const char* code;
        D expected;
    } cases[] = {
        {" shop_quote_stale\n", D::discardAndRequote},
        {"SHOP_404", D::discardAndRequote},
        {"PAY_ORDER_EXPIRED", D::discardAndRequote},
        {"pay_order_not_pending", D::discardAndRequote},
        {"SHOP_QUOTE", D::keepForRetry},
        {"PAY_404", D::keepForRetry},
        {"", D::keepForRetry},
        {"SHOP_PENDING_ORDER_EXISTS", D::keepForRetry},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlanPaymentFailurePolicy::disposition(c.code), c.expected) << c.code;
    }
}

TEST(PlanPaymentTerminalStatusPolicy, ReadsTrimmedLowerCasedStatuses) {
    using D = PlanPaymentTerminalDisposition;
    // An unknown status, such as refund-pending with a hyphen, reads as pending and so does not
    // end the payment.
    const struct {
        const char* status;
        D expected;
    } cases[] = {
        {" PAID ", D::paid},
        {"Canceled", D::cancelled},
        {"cancelled", D::cancelled},
        {"expired", D::failed},
        {"failed\n", D::failed},
        {"refund_pending", D::refundPending},
        {"refund-pending", D::pending},
        {"refunded", D::refunded},
        {"", D::pending},
        {"pending", D::pending},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlanPaymentTerminalStatusPolicy::disposition(c.status), c.expected) << c.status;
    }
}

TEST(PlanPaymentContinuationGuard, NeedsSignInGenerationAndMatchingScope) {
    const PlanPaymentScope a("https://h", 5, "a@x");
    const PlanPaymentScope b("https://h", 5, "b@x");
    // The generation moved from 3 to 4, so the result is stale although scope and sign-in agree.
    EXPECT_FALSE(PlanPaymentContinuationGuard::isCurrent(a, 3, a, 4, true));
    EXPECT_FALSE(PlanPaymentContinuationGuard::isCurrent(a, 3, a, 3, false));
    // User id 5 on both sides outweighs the differing account keys.
    EXPECT_TRUE(PlanPaymentContinuationGuard::isCurrent(a, 3, b, 3, true));
    EXPECT_FALSE(PlanPaymentContinuationGuard::isCurrent(
        a, 3, PlanPaymentScope("https://h", 6, "a@x"), 3, true));
}

TEST(LatestOperationGate, OnlyTheNewestOperationFinishesOnce) {
    LatestOperationGate gate;
    EXPECT_EQ(gate.begin(), 1u);
    EXPECT_EQ(gate.begin(), 2u);
    EXPECT_FALSE(gate.finish(1));
    EXPECT_TRUE(gate.finish(2));
    EXPECT_FALSE(gate.finish(2));
    EXPECT_EQ(gate.begin(), 3u);
    // Invalidating uses up number 4, so operation 3 can no longer finish and the next one is 5.
    gate.invalidate();
    EXPECT_FALSE(gate.finish(3));
    EXPECT_EQ(gate.begin(), 5u);

    // The counter wraps from its largest value to 0, and 0 is still a valid operation number.
    LatestOperationGate full(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(full.begin(), 0u);
    EXPECT_TRUE(full.finish(0));
}

TEST(PaymentMoneyText, FormatsWithICUForTheLanguagesLocale) {
    // Negative cents show as zero, and an empty currency falls back to USD. The language picks
    // separators and symbol position: 123456 cents in Spanish give 1.234,56 and a no-break space
    // before the euro sign, which an ordinary space would not match.
    const struct {
        std::int64_t cents;
        const char* currency;
        const char* language;
        const char* expected;
    } cases[] = {
        {1234, "USD", "en", "$12.34"},
        {-5, "USD", "en", "$0.00"},
        {1234, "", "en", "$12.34"},
        {123456, "EUR", "es", "1.234,56\u00a0\u20ac"},
        {1234, "BRL", "pt-BR", "R$\u00a012,34"},
        {1234, "CNY", "zh", "\u00a512.34"},
        // Not a currency code ICU can use: the plain form.
        {1234, "XXXX", "en", "XXXX 12.34"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paymentMoneyText(c.cents, c.currency, c.language), c.expected)
            << c.cents << " " << c.currency << " " << c.language;
    }
}

}  // namespace
}  // namespace tavrin
