/*
 * Converts guest failures between three forms: a server's JSON reply, the typed GuestAccessError
 * and the general Error. toError and from are a pair: the kind travels as its number, and a
 * rejection's own code and message travel in the info object, so both sides must use the same keys
 * and enum order.
 */
#include "TAVRINMacRoutingCore/guest/GuestAccessError.hpp"

#include "TAVRINMacRoutingCore/guest/GuestJSON.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin {

GuestAccessError GuestAccessError::serverRejection(const boost::json::object& body,
                                                   int statusCode) {
    const auto& error = json::asObject(body.if_contains("error"));
    std::string code = text::trimmed(guestText(error.if_contains("code")));
    std::string message = text::trimmed(guestText(error.if_contains("message")));
    // A code is enough on its own; with an empty message localizedDescription falls back to a
    // general sentence that shows the code.
    if (!code.empty()) return serverRejected(std::move(code), std::move(message));
    if (!message.empty()) {
        // A reply with status 403 and only a message gets the code "HTTP_403".
        return serverRejected("HTTP_" + std::to_string(statusCode), std::move(message));
    }
    return of(Kind::invalidAuthorization);
}

std::string GuestAccessError::localizedDescription() const {
    switch (kind) {
        case Kind::serverRejected:
            if (!message.empty()) return message + " (" + code + ")";
            return "Guest authorization rejected (" + code + ")";
        case Kind::invalidIdentity:
            return "Guest device identity is invalid";
        case Kind::invalidAuthorization:
            return "Guest authorization is invalid";
        case Kind::verificationKeyUnavailable:
            return "Guest verification key is unavailable";
        case Kind::invalidCapability:
            return "Guest capability signature is invalid";
        case Kind::expired:
            return "Guest authorization has expired";
        case Kind::manifestIntegrity:
            return "Guest manifest integrity check failed";
        case Kind::nodeScopeMismatch:
            return "Guest node authorization does not match the manifest";
        case Kind::requestTimedOut:
            return "Guest authorization timed out";
    }
    return {};
}

// The number is the enumerator's position, so expired is 5. Inserting or reordering kinds changes
// the codes.
Error GuestAccessError::toError() const {
    boost::json::object info;
    if (kind == Kind::serverRejected) {
        info["code"] = code;
        info["message"] = message;
    }
    return Error(std::string(guestAccessErrorDomain), static_cast<std::int64_t>(kind),
                 localizedDescription(), std::move(info));
}

std::optional<GuestAccessError> GuestAccessError::from(const Error& error) {
    if (error.domain != guestAccessErrorDomain) return std::nullopt;
    // Keeps the cast below within the enumerators, 0 to 8. It relies on requestTimedOut staying
    // last; a kind added after it would be turned away here.
    if (error.code < 0 || error.code > static_cast<std::int64_t>(Kind::requestTimedOut))
        return std::nullopt;
    GuestAccessError out{static_cast<Kind>(error.code), {}, {}};
    if (out.kind == Kind::serverRejected) {
        out.code = error.userInfoText("code");
        out.message = error.userInfoText("message");
    }
    return out;
}

}  // namespace tavrin
