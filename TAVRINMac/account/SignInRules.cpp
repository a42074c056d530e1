/*
 * Checks sign-in input locally and reads plain values out of service errors and replies. The
 * readers draw on two sources: the `userInfo` of an Error, where "api_detail" holds a JSON object
 * as text, and the parsed reply of a send-code call. Text that cannot be read becomes an empty
 * object, so a reader falls through to its default instead of reporting a second error. Waits pass
 * through one bounded conversion to whole seconds. Nothing is kept between calls, so they may come
 * in any order.
 */
#include "TAVRINMac/account/SignInRules.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>

namespace tavrin {

namespace {

// Parses with an error code, so malformed text does not throw. Missing text, bad JSON and a
// non-object such as "[1]" all give an empty object, which callers treat like a detail without the
// key.
boost::json::object detailObject(const Error& error) {
    const std::string detail = json::text(error.userInfo.if_contains("api_detail"));
    if (detail.empty()) return {};
    boost::system::error_code ec;
    auto parsed = boost::json::parse(detail, ec);
    if (ec || !parsed.is_object()) return {};
    return std::move(parsed.get_object());
}

// The snake-case key when present, else the camel-case one.
const boost::json::value* firstOf(const boost::json::object& object, std::string_view snake,
                                  std::string_view camel) {
    // Presence decides, not the value: a snake-case key that holds null still hides the camel-case
    // one.
    if (const auto* value = object.if_contains(snake)) return value;
    return object.if_contains(camel);
}

// Drops the fraction toward zero: 59.9 gives 59 and -0.5 gives 0. A negative wait stays negative,
// so a caller that needs a positive one must check.
std::int64_t wholeSeconds(double value) {
    if (!std::isfinite(value)) return 0;
    // Bounded: a wait of more than a day is not what a rate limit means.
    constexpr double longest = 86400.0;
    // The bounds come before the cast, because converting a double outside the integer's range is
    // undefined.
    if (value > longest) return static_cast<std::int64_t>(longest);
    if (value < -longest) return -static_cast<std::int64_t>(longest);
    return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

bool SignInRules::isEmailAddress(std::string_view email) {
    if (email.size() > maxEmailLength) return false;
    // One pass: no white space anywhere, exactly one "@" with text before it, and after it a
    // "." with text on both sides (the first "." past the domain's first character decides).
    std::size_t at = std::string_view::npos;
    std::size_t dot = std::string_view::npos;
    for (std::size_t pos = 0; pos < email.size();) {
        const std::size_t start = pos;
        // decodeNext moves `pos` past the character, so the loop header has no increment; `start`
        // keeps the character's own byte offset.
        const char32_t c = text::decodeNext(email, pos);
        if (text::isWhitespaceOrNewline(c)) return false;
        if (c == U'@') {
            if (at != std::string_view::npos || start == 0) return false;
            at = start;
        } else if (c == U'.' && at != std::string_view::npos && dot == std::string_view::npos &&
                   start > at + 1) {
            // In "a@.b.c" the "." at offset 2 touches the "@" and is passed over, and the one at
            // offset 4 is taken.
            dot = start;
        }
    }
    // "a@b." fails here: the dot is at 3 and the size is 4, so nothing follows it.
    return dot != std::string_view::npos && dot + 1 < email.size();
}

std::optional<std::string> SignInRules::validateEmailPassword(std::string_view email,
                                                              std::string_view password,
                                                              std::string_view language) {
    // Tested first, as isEmailAddress refuses empty text too and would lead to the "invalid"
    // message.
    if (email.empty()) return AppLanguageLocalization::text("auth.emailRequired", language);
    if (!isEmailAddress(email)) return AppLanguageLocalization::text("auth.emailInvalid", language);
    if (password.empty()) return AppLanguageLocalization::text("auth.passwordRequired", language);
    return std::nullopt;
}

std::int64_t SignInRules::retryAfterSeconds(const Error& error) {
    const auto detail = detailObject(error);
    const auto* value = detail.if_contains("retry_after_seconds");
    // Read only when the first key is absent; a "retry_after_seconds" of an unusable type does not
    // fall back to this one.
    if (value == nullptr) value = detail.if_contains("cooldown_seconds");
    return wholeSeconds(json::number(value));
}

bool SignInRules::isURLRequestTimeout(const Error& error) {
    if (error.domain == urlErrorDomain &&
        error.code == static_cast<std::int64_t>(URLErrorKind::timedOut)) {
        return true;
    }
    // Follows the chain of wrapped errors level by level and ends at the first time-out or at an
    // error that wraps nothing.
    const auto wrapped = underlyingError(error);
    return wrapped && isURLRequestTimeout(*wrapped);
}

std::string SignInRules::apiCode(const Error& error) {
    return json::text(error.userInfo.if_contains("api_code"));
}

std::int64_t SignInRules::codeCooldown(const boost::json::object& reply) {
    const std::int64_t seconds =
        wholeSeconds(json::number(firstOf(reply, "cooldown_seconds", "cooldownSeconds")));
    // The test runs after truncation: 0.9 becomes 0 and so gives 60, while 90.7 gives 90.
    return seconds > 0 ? seconds : 60;
}

boost::json::object SignInRules::deviceLimitChallenge(const Error& error,
                                                      std::string_view deviceName,
                                                      std::string_view deviceId) {
    const auto detail = detailObject(error);
    boost::json::array devices;
    if (const auto* listed = firstOf(detail, "active_devices", "activeDevices");
        listed != nullptr && listed->is_array()) {
        for (const auto& entry : listed->get_array()) {
            // An entry that is not an object becomes an empty one, so the list keeps its length
            // and order.
            devices.push_back(entry.is_object() ? entry : boost::json::object());
        }
    }
    const double limit = json::number(firstOf(detail, "device_limit", "deviceLimit"));
    // The integer maximum rounds up to 2^63 as a double, so the comparison must be strict for the
    // cast to stay in range. A limit of 3.7 gives 3; 1e30 gives 0.
    const bool representable =
        std::isfinite(limit) &&
        std::fabs(limit) < static_cast<double>(std::numeric_limits<std::int64_t>::max());
    return boost::json::object{
        {"message", error.localizedDescription},
        {"deviceLimit", representable ? static_cast<std::int64_t>(std::trunc(limit)) : 0},
        {"activeDevices", std::move(devices)},
        {"currentDeviceName",
         json::text(firstOf(detail, "current_device_name", "currentDeviceName"),
                    std::string(deviceName))},
        {"currentDeviceId", json::text(firstOf(detail, "current_device_id", "currentDeviceId"),
                                       std::string(deviceId))},
    };
}

}  // namespace tavrin
