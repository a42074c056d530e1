/*
 * Checks and cleans the raw host, port and time-out of a request, giving a LatencyTarget or the
 * first failure found. Its errors come from latencyError, which the other latency code uses too,
 * so they share one domain and the code 1.
 */
#include "tavrin-service/latency/LatencyTarget.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>

namespace tavrin::service {

namespace {

constexpr std::chrono::milliseconds defaultTimeout{3000};
constexpr std::chrono::milliseconds shortestTimeout{100};
constexpr std::chrono::milliseconds longestTimeout{10000};

std::string_view withoutPrefix(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix ? s.substr(prefix.size()) : s;
}

}  // namespace

Error latencyError(std::string message) {
    return Error(std::string(latencyErrorDomain), 1, std::move(message));
}

Result<LatencyTarget> normalizeLatencyTarget(std::string_view host, std::int64_t port,
                                             std::int64_t timeoutMs) {
    std::string_view h = text::trimWhitespaceAndNewlines(host);
    if (h.empty()) return latencyError("host is required");
    h = withoutPrefix(h, "http://");
    h = withoutPrefix(h, "https://");
    // "https://" alone would otherwise send a query for an empty name.
    if (h.empty()) return latencyError("host is required");
    if (h.find('/') != std::string_view::npos) return latencyError("host must not include a path");
    if (port < 1 || port > 65535) return latencyError("port must be between 1 and 65535");

    // Compared before converting so that huge values cannot overflow the duration.
    std::chrono::milliseconds timeout = defaultTimeout;
    // A request without timeoutMs arrives here as 0 and keeps the default.
    if (timeoutMs >= 1) {
        timeout = timeoutMs >= longestTimeout.count() ? longestTimeout
                                                      : std::chrono::milliseconds(timeoutMs);
    }
    // Raises short values: 50 becomes 100, while 20000 was already cut to 10000 above.
    timeout = std::clamp(timeout, shortestTimeout, longestTimeout);
    return LatencyTarget{std::string(h), port, timeout};
}

}  // namespace tavrin::service
