/*
 * Builds the JSON body of a connection rating from values the caller supplies. make() drops
 * reasons outside knownReasons(), repairs, trims and shortens the comment, and reduces the build
 * text and the duration to whole numbers. Input it cannot use becomes 0 or is left out, so no
 * error is reported to the caller.
 */
#include "TAVRINMacRoutingCore/telemetry/ConnectionReviewFeedbackPayload.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin {

namespace {

// Outside text made valid UTF-8 (an invalid byte becomes U+FFFD), so the body is valid JSON.
std::string validUTF8(std::string_view text) {
    std::string out;
    // Only a starting size: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    // The loop has no step of its own; decodeNext moves pos forward.
    for (std::size_t pos = 0; pos < text.size();)
        text::appendUTF8(out, text::decodeNext(text, pos));
    return out;
}

}  // namespace

const std::vector<std::string_view>& ConnectionReviewFeedbackPayload::knownReasons() {
    static const std::vector<std::string_view> reasons{"connection_speed", "stability",
                                                       "node_quality", "system_compatibility"};
    return reasons;
}

std::int64_t ConnectionReviewFeedbackPayload::buildNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign ends here as 0.
    if (text.empty()) return 0;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const int digit = c - '0';
        // Negative digits are subtracted as they come, so "-42" runs 0, -4, -42. This lets the
        // smallest 64-bit value parse, which building a positive number and negating it could not.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
            return 0;
        }
    }
    return value;
}

boost::json::object ConnectionReviewFeedbackPayload::make(
    std::string_view platform, std::string_view appVersion, std::string_view appBuild,
    std::int64_t rating, const std::vector<std::string>& reasons, std::string_view comment,
    std::string_view nodeName, double sessionDurationSeconds, std::string_view proxyMode,
    std::string_view protocolScene) {
    boost::json::array filtered;
    const auto& known = knownReasons();
    for (const auto& reason : reasons) {
        // Order and repeats of the known reasons are kept.
        if (std::find(known.begin(), known.end(), reason) != known.end())
            filtered.push_back(boost::json::value(reason));
    }
    // The text from outside is made valid UTF-8 first, so the body always serialises.
    const std::string valid = validUTF8(comment);
    // A view into `valid`, which must live until the object is built. Trimming comes before the
    // cut, so outer white space does not use up the limit.
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(valid);
    // NaN, infinities and negative durations become 0; 59.9 becomes 59.
    const double seconds = std::isfinite(sessionDurationSeconds) && sessionDurationSeconds > 0
                               ? std::floor(sessionDurationSeconds)
                               : 0;
    return boost::json::object{
        {"platform", platform},
        {"app_version", appVersion},
        {"app_build", buildNumber(appBuild)},
        {"rating", rating},
        {"reasons", std::move(filtered)},
        {"comment", text::prefixGraphemes(trimmed, maximumCommentLength)},
        {"node_name", validUTF8(nodeName)},
        {"session_duration_seconds", json::toInt64Trunc(seconds)},
        {"proxy_mode", proxyMode},
        {"protocol_scene", protocolScene},
    };
}

}  // namespace tavrin
