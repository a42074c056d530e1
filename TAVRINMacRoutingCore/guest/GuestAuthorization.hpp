#pragma once
#include "TAVRINMacRoutingCore/account/TrafficQuotaPolicy.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavrin {

class GuestDeviceIdentity;

// A verified guest capability: what a visitor without an account may use, and until when.
// Made only by verify(); its fields are not changed afterwards.
struct GuestAuthorization {
    using TimePoint = std::chrono::system_clock::time_point;

    boost::json::object raw;        // the reply's authorization object exactly as verified
    TimePoint expiresAt;            // end of the guest entitlement
    TimePoint capabilityExpiresAt;  // the token's "exp"
    std::int64_t trafficUsedBytes = 0;
    std::int64_t trafficLimitBytes = 0;
    std::int64_t bandwidthLimitBps = 0;
    std::int64_t nodeLimit = 0;
    std::int64_t configVersion = 0;
    std::int64_t meteringIntervalSeconds = 0;
    // The manifest with only the unlocked nodes.
    boost::json::object runtimeManifest;
    // Every named node in manifest order; locked ones without connection details.
    std::vector<boost::json::object> displayNodes;

    // Checks the reply against the device, the configured key (base64 or base64url of 32
    // bytes), key id and issuer at `now`, step by step; the first failing step's error. Header
    // or claims that are not JSON fail with the JSON reader's error.
    static Result<GuestAuthorization> verify(const boost::json::object& reply,
                                             const GuestDeviceIdentity& identity,
                                             std::string_view capabilityPublicKey,
                                             std::string_view capabilityKeyID,
                                             std::string_view capabilityIssuer, TimePoint now);

    TrafficQuotaPolicy::Quota trafficQuota() const { return TrafficQuotaPolicy::quota(raw); }
    // Both ends strictly later than `now`.
    bool isLocallyUsable(TimePoint now) const {
        return expiresAt > now && capabilityExpiresAt > now;
    }

    friend bool operator==(const GuestAuthorization&, const GuestAuthorization&) = default;
};

}  // namespace tavrin
