/*
 * Merges two JSON objects one level deep, by copying the cached one and assigning the latest
 * entries over it, so a nested object is replaced whole.
 */
#include "TAVRINMacRoutingCore/account/SubscriptionSnapshotPolicy.hpp"

namespace tavrin {

boost::json::object SubscriptionSnapshotPolicy::merging(const boost::json::object& cached,
                                                        const boost::json::object& latest) {
    boost::json::object merged = cached;
    if (latest.contains("queuedPlans") || latest.contains("queued_plans")) {
        merged.erase("queuedPlans");
        merged.erase("queued_plans");
    }
    for (const auto& entry : latest) merged[entry.key()] = entry.value();
    return merged;
}

}  // namespace tavrin
