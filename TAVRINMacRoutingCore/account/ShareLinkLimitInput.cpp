/*
 * Turns minutes and bytes held as doubles into the whole numbers and units of a share link. Input
 * is refused before any conversion to integers, and a unit is then chosen that loses nothing
 * beyond the fraction rounded away. ShareLinkUpdateInput borrows the traffic half of
 * ShareLinkLimitInput and adds its own rounding at the subscription's end and at the traffic
 * maximum.
 */
#include "TAVRINMacRoutingCore/account/ShareLinkLimitInput.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

constexpr std::int64_t bytesPerMB = std::int64_t{1} << 20;
constexpr std::int64_t bytesPerGB = std::int64_t{1} << 30;
constexpr std::int64_t minutesPerHour = 60;
constexpr std::int64_t minutesPerDay = 1440;
// Exact as a double and the first value too large for int64, so the checks against it use >=.
constexpr double twoTo63 = 9223372036854775808.0;

}  // namespace

std::optional<ShareLinkLimitInput> ShareLinkLimitInput::make(
    double durationMinutes, std::string_view preferredDurationUnit, double trafficBytes,
    std::string_view preferredTrafficUnit) {
    const auto durationUnit =
        text::lowercased(text::trimWhitespaceAndNewlines(preferredDurationUnit));
    const auto trafficUnit =
        text::uppercased(text::trimWhitespaceAndNewlines(preferredTrafficUnit));
    if (!std::isfinite(durationMinutes) || durationMinutes < 1.0 || durationMinutes >= twoTo63) {
        return std::nullopt;
    }
    if (durationUnit != "day" && durationUnit != "hour" && durationUnit != "minute") {
        return std::nullopt;
    }
    if (!std::isfinite(trafficBytes) || trafficBytes < static_cast<double>(bytesPerMB) ||
        trafficBytes >= twoTo63) {
        return std::nullopt;
    }
    if (trafficUnit != "MB" && trafficUnit != "GB") return std::nullopt;

    const auto minutes = static_cast<std::int64_t>(std::floor(durationMinutes));
    const auto bytes = static_cast<std::int64_t>(std::floor(trafficBytes));
    ShareLinkLimitInput input;
    // The unit only ever moves to a smaller one. With "day" preferred, 2880 minutes give 2 days,
    // 180 give 3 hours and 90 stay 90 minutes; with "hour" preferred, 2880 give 48 hours.
    if (durationUnit == "day" && minutes % minutesPerDay == 0) {
        input.durationValue = minutes / minutesPerDay;
        input.durationUnit = "day";
    } else if (durationUnit != "minute" && minutes % minutesPerHour == 0) {
        input.durationValue = minutes / minutesPerHour;
        input.durationUnit = "hour";
    } else {
        input.durationValue = minutes;
        input.durationUnit = "minute";
    }
    // With "GB" preferred, 3221225472 bytes give 3 GB, while 1610612736 are one and a half and
    // give 1536 MB.
    if (trafficUnit == "GB" && bytes % bytesPerGB == 0) {
        input.trafficValue = bytes / bytesPerGB;
        input.trafficUnit = "GB";
    } else {
        input.trafficValue = std::max<std::int64_t>(bytes / bytesPerMB, 1);
        input.trafficUnit = "MB";
    }
    return input;
}

std::optional<ShareLinkUpdateInput> ShareLinkUpdateInput::make(
    TimePoint startAt, TimePoint endAt, std::optional<TimePoint> subscriptionEnd,
    double trafficBytes, std::string_view preferredTrafficUnit,
    std::optional<double> maximumTrafficBytes) {
    using Seconds = std::chrono::duration<double>;
    const double minutes = Seconds(endAt - startAt).count() / 60.0;
    if (!std::isfinite(minutes) || minutes <= 0 || minutes >= twoTo63) return std::nullopt;
    // The one-minute duration is there only to pass make's checks; just the traffic of the result
    // is used.
    const auto traffic =
        ShareLinkLimitInput::make(1.0, "minute", trafficBytes, preferredTrafficUnit);
    if (!traffic) return std::nullopt;

    const bool endsWithSubscription =
        subscriptionEnd && std::abs(Seconds(endAt - *subscriptionEnd).count()) < 0.001;
    ShareLinkUpdateInput input;
    // A span of 59.5 minutes gives 60 when it ends with the subscription and 59 otherwise. A span
    // of 20 seconds would round down to 0 and is raised to 1.
    input.durationMinutes = std::max<std::int64_t>(
        static_cast<std::int64_t>(endsWithSubscription ? std::ceil(minutes) : std::floor(minutes)),
        1);
    const double mb = static_cast<double>(bytesPerMB);
    // Applies only when the traffic equals the maximum exactly. A maximum of 10485761 bytes, one
    // over 10 MB, gives 11 MB here, where the other branch would give 10.
    if (maximumTrafficBytes && std::isfinite(*maximumTrafficBytes) &&
        std::fmod(trafficBytes, mb) != 0 && trafficBytes == *maximumTrafficBytes) {
        input.trafficValue = static_cast<std::int64_t>(std::ceil(trafficBytes / mb));
        input.trafficUnit = "MB";
    } else {
        input.trafficValue = traffic->trafficValue;
        input.trafficUnit = traffic->trafficUnit;
    }
    return input;
}

}  // namespace tavrin
