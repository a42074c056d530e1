/*
 * Turns ping output into whole milliseconds, refusing figures that aren't entirely a finite number
 * in range.
 */
#include "tavrin-service/latency/EchoReplyParser.hpp"

#include "tavrin-service/latency/LatencyTarget.hpp"

#include <charconv>
#include <cmath>

namespace tavrin::service {

Result<std::int64_t> parseEchoReplyRTT(std::string_view output) {
    const auto group = matchEchoReplyRTT(output);
    if (!group) return latencyError("no ICMP echo reply");
    double value = 0;
    const auto [end, ec] = std::from_chars(group->data(), group->data() + group->size(), value);
    if (ec != std::errc() || end != group->data() + group->size() || !std::isfinite(value) ||
        value < 0 || value > 10000) {
        return latencyError("invalid ICMP RTT");
    }
    const auto rounded = static_cast<std::int64_t>(std::round(value));
    // A reply of 0.4 ms rounds to 0 and becomes 1, because measureDirectLatency accepts only
    // positive figures as success.
    return rounded < 1 ? std::int64_t{1} : rounded;
}

}  // namespace tavrin::service
