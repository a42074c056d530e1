// Plans and payments.
#include "TAVRINMac/bridge/acts/Acts.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"

namespace tavrin::bridge::acts {
namespace {

// The plan of that id among those the page shows.
std::optional<PlanItem> visiblePlan(AppModel& m, std::int64_t id) {
    // The first plan with a matching id wins. It is returned by value, so the calling act owns its
    // PlanItem and does not depend on the list staying the same while it is suspended.
    for (auto& candidate : m.payments().visiblePlans()) {
        if (candidate.id == id) return std::move(candidate);
    }
    return std::nullopt;
}

}  // namespace

// clang-format off
std::vector<Act> paymentsActs() {
    return {
        actOnId("plan", "planId", +[](AppModel& m, const object& b, std::int64_t id) -> ActResult {
            // An id of zero or below ends the act without a push, whereas a positive id that
            // matches no visible plan ends it with one.
            if (id <= 0) co_return Outcome::noPush;
            // The message supplies only the plan's id; the plan's own data comes from the model's
            // list.
            auto plan = visiblePlan(m, id);
            if (!plan) co_return Outcome::push;
            // Out-of-range numbers are raised to their minimum: months of 0 or -3 become 1 while
            // 12 stays 12, and wallet cents of -50 become 0. The explicit std::int64_t is needed
            // because std::max cannot deduce one type from a 64-bit value and an int literal.
            co_await m.payments().createAndPay(std::move(*plan), std::max<std::int64_t>(integerOf(b, "months"), 1),
                                               std::max<std::int64_t>(integerOf(b, "expectedWalletAppliedCents"), 0),
                                               textOf(b, "channel"));
            co_return Outcome::push;
        }),
        actOnId("planQuote", "planId", +[](AppModel& m, const object& b, std::int64_t id) -> ActResult {
            if (id <= 0) co_return Outcome::noPush;
            auto plan = visiblePlan(m, id);
            if (!plan) co_return Outcome::push;
            // The same lower bound on months as in the plan act, so a quote and an order sent with
            // the same months use the same number.
            co_await m.payments().loadPlanCheckoutQuote(std::move(*plan),
                                                        std::max<std::int64_t>(integerOf(b, "months"), 1));
            co_return Outcome::push;
        }),
        actOnId("resumePlanPayment", "orderId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            // The order id goes straight to the model, with no lookup among visible orders here.
            co_await m.payments().continuePendingPlanPayment(id);
            co_return Outcome::push;
        }),
        actOnId("cancelPlanPayment", "orderId", +[](AppModel& m, const object&, std::int64_t id) -> ActResult {
            co_await m.payments().cancelPendingPlanPayment(id);
            co_return Outcome::push;
        }),
        act("redeem", +[](AppModel& m, const object& b, const Hooks&) -> ActResult {
            co_await m.payments().redeemCode(stringOr(b, "redeemCode"));
            co_return Outcome::push;
        }),
    };
}
// clang-format on

}  // namespace tavrin::bridge::acts
