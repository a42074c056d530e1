#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/guest/GuestDeviceIdentity.hpp"
#include "TAVRINMacRoutingCore/guest/GuestMonitoringContext.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// What the client reports of a guest device.
enum class GuestLifecycleEventType {
    loginEntryView,
    registrationStarted,
    authenticatedConnectionSuccess,
};

std::string_view rawValue(GuestLifecycleEventType type);
// Exactly one of the three texts (case-sensitive); else nothing.
std::optional<GuestLifecycleEventType> guestLifecycleEventType(std::string_view raw);

namespace GuestLifecycleRequest {

// The body of one lifecycle event: a fresh proof (cache version 0, `now`), the context's ids,
// the type, the trimmed time and key, and the metadata. An idempotency key that trims to
// nothing fails with invalidAuthorization before anything else.
Result<boost::json::object> body(const GuestDeviceIdentity& identity,
                                 const GuestMonitoringContext& context,
                                 GuestLifecycleEventType eventType, std::string_view eventTime,
                                 std::string_view idempotencyKey,
                                 const std::map<std::string, std::string>& metadata,
                                 std::chrono::system_clock::time_point now);

}  // namespace GuestLifecycleRequest

}  // namespace tavrin
