#pragma once
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"

#include <utility>
#include <vector>

namespace tavrin {

// The pending orders of every account scope, rebuilt from persisted records.
class PlanPaymentSessionStore {
public:
    PlanPaymentSessionStore() = default;
    explicit PlanPaymentSessionStore(std::vector<PendingPlanPaymentRecord> records)
        : records_(std::move(records)) {}

    // The current pending order of `scope` (at most one), or none.
    std::vector<PendingPlanPaymentRecord> pendingRecords(const PlanPaymentScope& scope) const {
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            if (it->scope == scope) return {*it};
        }
        return {};
    }

private:
    std::vector<PendingPlanPaymentRecord> records_;
};

}  // namespace tavrin
