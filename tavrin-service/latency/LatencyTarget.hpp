#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin::service {

// The error domain of every failure of the direct latency measurement.
inline constexpr std::string_view latencyErrorDomain = "Latency";

Error latencyError(std::string message);

// A host to measure, checked and with its time-out bounded.
struct LatencyTarget {
    std::string host;
    std::int64_t port = 0;
    std::chrono::milliseconds timeout{0};
};

// Measures a target: the round trip in whole milliseconds, or why there is none.
using LatencyMeasureFunc = std::function<Result<std::int64_t>(const LatencyTarget&)>;

// Trims the host and drops an "http://" or "https://" prefix; refuses an empty host, a host
// with a path and a port outside 1..65535. A time-out below 1 ms means 3 s; the result is
// kept within 100 ms..10 s.
Result<LatencyTarget> normalizeLatencyTarget(std::string_view host, std::int64_t port,
                                             std::int64_t timeoutMs);

}  // namespace tavrin::service
