/*
 * Builds a filled-in offline manifest record for tests, with identity fields from the given scope,
 * both dates from one time point and fixed plan values.
 */
#pragma once
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessScope.hpp"
#include "TAVRINMacRoutingCore/account/OfflineManifestCacheRecord.hpp"

#include <chrono>
#include <string>

namespace tavrin::testing {

// A usable offline record of `scope`, fetched at `fetched` and good for a day.
inline OfflineManifestCacheRecord offlineRecordFor(const OfflineAccessScope& scope,
                                                   std::chrono::system_clock::time_point fetched) {
    OfflineManifestCacheRecord record;
    record.apiBase = trimmingSlashes(scope.apiBase);
    record.userID = std::string(scope.userID);
    record.deviceID = std::string(scope.deviceID);
    record.fetchedAt = OfflineAccessDate::format(fetched);
    // Expiry follows `fetched`, not the clock: a time 25 hours ago gives a record that ran out an
    // hour ago.
    record.offlineExpiresAt = OfflineAccessDate::format(fetched + std::chrono::hours{24});
    record.planName = "Pro";
    record.subscriptionStatus = "active";
    record.manifestData = R"({"nodes":[{"id":"n1"}]})";
    return record;
}

}  // namespace tavrin::testing
