#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The limits of a share link as the service takes them: whole numbers with a unit.
// 1 MB is 2^20 bytes, 1 GB 2^30 bytes; an hour is 60 minutes, a day 1440.
struct ShareLinkLimitInput {
    std::int64_t durationValue = 0;
    std::string durationUnit;  // "day", "hour" or "minute"
    std::int64_t trafficValue = 0;
    std::string trafficUnit;  // "MB" or "GB"

    // From the page's minutes and bytes. The preferred units (trimmed, case-insensitive) are
    // kept only where the figure is a whole number of them; otherwise the next smaller unit
    // that divides evenly, down to minutes and megabytes (parts of a megabyte are dropped).
    // Nothing unless the duration is at least one minute, the traffic at least 1 MB, both
    // finite and below 2^63, and the units are "day"/"hour"/"minute" and "MB"/"GB".
    static std::optional<ShareLinkLimitInput> make(double durationMinutes,
                                                   std::string_view preferredDurationUnit,
                                                   double trafficBytes,
                                                   std::string_view preferredTrafficUnit);

    friend bool operator==(const ShareLinkLimitInput&, const ShareLinkLimitInput&) = default;
};

// The limits of an edited link: its length in minutes and its traffic.
struct ShareLinkUpdateInput {
    using TimePoint = std::chrono::system_clock::time_point;

    std::int64_t durationMinutes = 0;  // at least 1
    std::int64_t trafficValue = 0;
    std::string trafficUnit;  // "MB" or "GB"

    // The minutes from startAt to endAt, rounded down, except up when endAt is the
    // subscription's own end (within a millisecond), so a link running to the end of the plan
    // is not cut a minute short. A traffic that is the plan's maximum and not a whole number of
    // megabytes rounds up to the next megabyte, so the link may use all of it. Nothing when
    // the end is not after the start or the traffic is not acceptable to ShareLinkLimitInput.
    static std::optional<ShareLinkUpdateInput> make(TimePoint startAt, TimePoint endAt,
                                                    std::optional<TimePoint> subscriptionEnd,
                                                    double trafficBytes,
                                                    std::string_view preferredTrafficUnit,
                                                    std::optional<double> maximumTrafficBytes);

    friend bool operator==(const ShareLinkUpdateInput&, const ShareLinkUpdateInput&) = default;
};

}  // namespace tavrin
