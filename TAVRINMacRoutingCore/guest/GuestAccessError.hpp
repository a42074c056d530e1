#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

inline constexpr std::string_view guestAccessErrorDomain = "TAVRINMac.GuestAccessError";

// Why a guest operation failed. Travels as an Error of the domain above whose code is the
// kind's position; a server rejection keeps its code and message under "code" and "message".
// The texts are English only.
struct GuestAccessError {
    enum class Kind {
        serverRejected,
        invalidIdentity,
        invalidAuthorization,
        verificationKeyUnavailable,
        invalidCapability,
        expired,
        manifestIntegrity,
        nodeScopeMismatch,
        requestTimedOut,
    };

    Kind kind = Kind::invalidAuthorization;
    std::string code;
    std::string message;

    static GuestAccessError serverRejected(std::string code, std::string message) {
        return {Kind::serverRejected, std::move(code), std::move(message)};
    }
    static GuestAccessError of(Kind kind) { return {kind, {}, {}}; }

    // The rejection a failed guest request's body and HTTP status describe: the "error" object's
    // code and message (trimmed), "HTTP_<status>" when only a message is given, else
    // invalidAuthorization.
    static GuestAccessError serverRejection(const boost::json::object& body, int statusCode);

    std::string localizedDescription() const;
    Error toError() const;
    operator Error() const { return toError(); }
    // The guest error an Error carries; nothing for other domains.
    static std::optional<GuestAccessError> from(const Error& error);

    friend bool operator==(const GuestAccessError&, const GuestAccessError&) = default;
};

inline Error guestError(GuestAccessError::Kind kind) {
    return GuestAccessError::of(kind).toError();
}

}  // namespace tavrin
