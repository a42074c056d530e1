/*
 * Condenses a subscription object into the few values used to judge access. TrafficQuotaPolicy
 * decides first whether the traffic mode is known; without that the default summary is returned
 * and nothing else from the object survives. Otherwise the fields are read under their alternative
 * names, and the remaining traffic is worked out when no positive figure was sent.
 */
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"

#include "TAVRINMacRoutingCore/account/TrafficQuotaPolicy.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/model/PlanItem.hpp"

namespace tavrin {

SubscriptionSummary SubscriptionSummary::from(const boost::json::object& object) {
    // Tested here as well so that an empty object costs no language lookup.
    if (object.empty()) return {};
    return from(object, currentLanguage());
}

SubscriptionSummary SubscriptionSummary::from(const boost::json::object& object,
                                              std::string_view language) {
    using json::firstPresent;
    using json::number;
    using json::text;

    if (object.empty()) return {};
    const double usedBytes = number(firstPresent(object, {"usedBytes", "used_bytes"}));
    const TrafficQuotaPolicy::Quota quota = TrafficQuotaPolicy::quota(object);
    // Leaves hasAuthoritativeSnapshot false, which tells this result from a real subscription with
    // zero values.
    if (!quota.isKnown()) return {};

    SubscriptionSummary summary;
    summary.trafficMode = quota.mode;
    summary.hasAuthoritativeSnapshot = true;
    summary.usedBytes = usedBytes;
    summary.totalBytes = quota.limitBytes.value_or(0);
    summary.status = text(object.if_contains("status"), "active");
    if (const auto* planName = firstPresent(object, {"planName", "plan_name"})) {
        summary.planName = text(planName);
    } else {
        summary.planName = unnamedPlanText(language);
    }
    summary.accessMessage = text(firstPresent(object, {"accessMessage", "access_message"}));
    summary.endAt = text(firstPresent(object, {"endAt", "end_at", "expiresAt", "expires_at"}));

    const double remaining = number(firstPresent(object, {"remainingBytes", "remaining_bytes"}));
    // A sent value of 0 is treated like an absent one and worked out again: 100 total and 30 used
    // give 70, and 130 used gives 0. Without a limit the total is 0, so the result is 0 unless the
    // usage is negative.
    if (remaining > 0) {
        summary.remainingBytes = remaining;
    } else {
        // Written so that a not-a-number usage also gives 0.
        const double left = summary.totalBytes - summary.usedBytes;
        summary.remainingBytes = left > 0 ? left : 0;
    }
    summary.remainingDays = json::toInt64Trunc(
        number(firstPresent(object, {"remainingDays", "days_left", "daysLeft"})));
    return summary;
}

}  // namespace tavrin
