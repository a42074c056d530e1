#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The sign-in forms' own checks and the readers of the service's sign-in refusals. Pure.
class SignInRules {
public:
    SignInRules() = delete;

    // One or more characters that are neither white space (nor line breaks) nor "@", an "@",
    // such characters, a ".", such characters; the whole untrimmed text, of at most
    // `maxEmailLength` bytes (the longest address mail can carry).
    static bool isEmailAddress(std::string_view email);
    static constexpr std::size_t maxEmailLength = 254;
    // The first failing rule's message: e-mail required, e-mail invalid, password required.
    static std::optional<std::string> validateEmailPassword(std::string_view email,
                                                            std::string_view password,
                                                            std::string_view language);
    // The wait a rate-limit refusal names in its detail ("retry_after_seconds", else
    // "cooldown_seconds"), whole seconds; 0 when none can be read.
    static std::int64_t retryAfterSeconds(const Error& error);
    // A URL time-out, as the error itself or any error it wraps.
    static bool isURLRequestTimeout(const Error& error);
    // The service's "api_code" of an error; empty when none.
    static std::string apiCode(const Error& error);
    // The cooldown a send-code reply names; 60 when it names none above 0.
    static std::int64_t codeCooldown(const boost::json::object& reply);
    // The count a new cooldown starts from: at least 1.
    static std::int64_t cooldownStart(std::int64_t seconds) { return seconds < 2 ? 1 : seconds; }

    // The device-limit challenge the page shows, from a refusal's detail; the device's own
    // name and id stand in for those the detail lacks.
    static boost::json::object deviceLimitChallenge(const Error& error, std::string_view deviceName,
                                                    std::string_view deviceId);
};

}  // namespace tavrin
