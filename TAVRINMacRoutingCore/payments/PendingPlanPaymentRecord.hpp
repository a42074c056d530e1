#pragma once
#include <cstdint>
#include <string>

namespace tavrin {

// The account a pending payment belongs to.
struct PlanPaymentScope {
    std::string apiBase;  // normalised
    std::string userID;
    std::string accountKey;

    friend bool operator==(const PlanPaymentScope&, const PlanPaymentScope&) = default;
};

// One order that was created and not yet paid.
struct PendingPlanPaymentRecord {
    PlanPaymentScope scope;
    std::int64_t orderID = 0;
    std::int64_t planID = 0;
    std::string planCode;
    std::string planName;
    std::int64_t months = 0;
    std::int64_t durationDays = 0;
    std::int64_t amountCents = 0;
    std::string createdAt;
    std::string paymentExpiresAt;
    std::string currency;
    std::int64_t walletAppliedCents = 0;
    std::int64_t externalAmountCents = 0;

    friend bool operator==(const PendingPlanPaymentRecord&,
                           const PendingPlanPaymentRecord&) = default;
};

}  // namespace tavrin
