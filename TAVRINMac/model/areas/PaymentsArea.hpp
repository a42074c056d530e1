#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/model/PlanItem.hpp"
#include "TAVRINMacRoutingCore/payments/PlanPaymentSessionStore.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// Buying plans, pending orders and redeem codes.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class PaymentsArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // `months` is at least 1, the cents at least 0.
    virtual Task createAndPay(PlanItem plan, std::int64_t months,
                              std::int64_t expectedWalletAppliedCents,
                              std::string paymentMethodCode);
    virtual Task loadPlanCheckoutQuote(PlanItem plan, std::int64_t months);
    virtual Task continuePendingPlanPayment(std::int64_t orderID);
    virtual Task cancelPendingPlanPayment(std::int64_t orderID);
    virtual Task redeemCode(std::string code);

    // The plans the plans page shows; "plan" and "planQuote" look the plan up here.
    virtual std::vector<PlanItem> visiblePlans() const;
    // At launch: drops the oldest form of the pending orders unread and rebuilds the store from
    // the current one; nothing usable gives an empty store.
    virtual void restorePendingPlanPayments();

    static constexpr std::string_view pendingPlanPaymentsKey = "tavrin.pending_plan_payments.v2";
    static constexpr std::string_view legacyPendingPlanPaymentsKey =
        "tavrin.pending_plan_payments.v1";

    // The pending orders of every account, as restored and as payments leave them.
    const PlanPaymentSessionStore& planPaymentSessions() const { return planPaymentSessions_; }
    void setPlanPaymentSessions(PlanPaymentSessionStore store) {
        planPaymentSessions_ = std::move(store);
    }

private:
    PlanPaymentSessionStore planPaymentSessions_;
};

}  // namespace tavrin
