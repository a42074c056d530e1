#pragma once
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"

#include <cstdint>
#include <string_view>

namespace tavrin {

enum class PlanPaymentFailureDisposition { keepForRetry, discardAndRequote };
enum class PlanPaymentTerminalDisposition {
    pending,
    paid,
    cancelled,
    failed,
    refundPending,
    refunded
};

// What a failed order or pay request leaves of the pending order, by the service's code.
struct PlanPaymentFailurePolicy {
    static PlanPaymentFailureDisposition disposition(std::string_view apiCode);
};

// An order status of a poll: terminal, or still pending (unknown texts included).
struct PlanPaymentTerminalStatusPolicy {
    static PlanPaymentTerminalDisposition disposition(std::string_view status);
};

// Whether a payment step's continuation still belongs to the current sign-in.
struct PlanPaymentContinuationGuard {
    static bool isCurrent(const PlanPaymentScope& capturedScope, std::uint64_t capturedGeneration,
                          const PlanPaymentScope& currentScope, std::uint64_t currentGeneration,
                          bool signedIn);
};

}  // namespace tavrin
