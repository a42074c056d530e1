#include "TAVRINMacRoutingCore/guest/GuestLifecycleRequest.hpp"

#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

std::string_view rawValue(GuestLifecycleEventType type) {
    switch (type) {
        case GuestLifecycleEventType::loginEntryView:
            return "login_entry_view";
        case GuestLifecycleEventType::registrationStarted:
            return "registration_started";
        case GuestLifecycleEventType::authenticatedConnectionSuccess:
            return "authenticated_connection_success";
    }
    return {};
}

std::optional<GuestLifecycleEventType> guestLifecycleEventType(std::string_view raw) {
    for (auto type :
         {GuestLifecycleEventType::loginEntryView, GuestLifecycleEventType::registrationStarted,
          GuestLifecycleEventType::authenticatedConnectionSuccess}) {
        if (rawValue(type) == raw) return type;
    }
    return std::nullopt;
}

Result<boost::json::object> GuestLifecycleRequest::body(
    const GuestDeviceIdentity& identity, const GuestMonitoringContext& context,
    GuestLifecycleEventType eventType, std::string_view eventTime, std::string_view idempotencyKey,
    const std::map<std::string, std::string>& metadata, std::chrono::system_clock::time_point now) {
    const std::string key = text::trimmed(idempotencyKey);
    if (key.empty()) return guestError(GuestAccessError::Kind::invalidAuthorization);
    auto proof = identity.signedProof(0, now, context);
    if (!proof) return proof.takeError();
    boost::json::object meta;
    for (const auto& [name, value] : metadata) meta[name] = value;
    return boost::json::object{
        {"guest_proof", std::move(*proof)},
        {"installation_id", context.installationID},
        {"event_type", rawValue(eventType)},
        {"event_time", text::trimmed(eventTime)},
        {"idempotency_key", key},
        {"guest_session_id", context.sessionID},
        {"metadata", std::move(meta)},
    };
}

}  // namespace tavrin
