/*
 * Three stateless decisions for the payment flow: what a failed request does to the pending order,
 * how a polled status reads, and whether a resumed step still counts.
 */
#include "TAVRINMacRoutingCore/payments/PlanPaymentPolicies.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <array>
#include <string>

namespace tavrin {

PlanPaymentFailureDisposition PlanPaymentFailurePolicy::disposition(std::string_view apiCode) {
    static constexpr std::array<std::string_view, 8> requote{
        "SHOP_404",         "SHOP_UNPUBLISHED", "SHOP_TRIAL_LOCKED",     "SHOP_DURATION_INVALID",
        "SHOP_QUOTE_STALE", "PAY_QUOTE_STALE",  "PAY_ORDER_NOT_PENDING", "PAY_ORDER_EXPIRED"};
    // Trimmed and upper-cased first, so " shop_404 " matches the list.
    const auto code = text::uppercased(text::trimWhitespaceAndNewlines(apiCode));
    for (const auto listed : requote) {
        if (code == listed) return PlanPaymentFailureDisposition::discardAndRequote;
    }
    // An unlisted or empty code keeps the order, so an unexpected failure does not throw away one
    // that could still be paid.
    return PlanPaymentFailureDisposition::keepForRetry;
}

PlanPaymentTerminalDisposition PlanPaymentTerminalStatusPolicy::disposition(
    std::string_view status) {
    const auto value = text::lowercased(text::trimWhitespaceAndNewlines(status));
    using D = PlanPaymentTerminalDisposition;
    if (value == "paid") return D::paid;
    if (value == "cancelled" || value == "canceled") return D::cancelled;
    if (value == "failed" || value == "expired") return D::failed;
    if (value == "refund_pending") return D::refundPending;
    if (value == "refunded") return D::refunded;
    // Unknown or empty texts count as pending, so no order is closed on a status this code does
    // not recognise.
    return D::pending;
}

bool PlanPaymentContinuationGuard::isCurrent(const PlanPaymentScope& capturedScope,
                                             std::uint64_t capturedGeneration,
                                             const PlanPaymentScope& currentScope,
                                             std::uint64_t currentGeneration, bool signedIn) {
    // The generation is checked besides the scope: the same account under a new generation has an
    // equal scope, yet the old step must stop.
    if (!signedIn || capturedGeneration != currentGeneration) return false;
    return capturedScope.matches(currentScope);
}

}  // namespace tavrin
