#include "TAVRINMac/model/areas/PaymentsArea.hpp"

#include <utility>
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

namespace tavrin {

Task PaymentsArea::createAndPay(PlanItem, std::int64_t, std::int64_t, std::string) {
    notAvailable();
    co_return;
}

Task PaymentsArea::loadPlanCheckoutQuote(PlanItem, std::int64_t) {
    notAvailable();
    co_return;
}

Task PaymentsArea::continuePendingPlanPayment(std::int64_t) {
    notAvailable();
    co_return;
}

Task PaymentsArea::cancelPendingPlanPayment(std::int64_t) {
    notAvailable();
    co_return;
}

Task PaymentsArea::redeemCode(std::string) {
    notAvailable();
    co_return;
}

std::vector<PlanItem> PaymentsArea::visiblePlans() const {
    return model_.state().plans;
}

void PaymentsArea::restorePendingPlanPayments() {
    auto& store = model_.settings();
    store.remove(legacyPendingPlanPaymentsKey);
    // Orders kept by another build cannot be read here yet; they stay stored as they are, and
    // the launch says nothing of them.
    planPaymentSessions_ = PlanPaymentSessionStore();
}

}  // namespace tavrin
