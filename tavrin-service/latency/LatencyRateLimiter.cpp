/*
 * Spaces out measurements of the same target by remembering when each was last allowed.
 */
#include "tavrin-service/latency/LatencyRateLimiter.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin::service {

LatencyRateLimiter::LatencyRateLimiter(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {}

LatencyRateLimiter::Decision LatencyRateLimiter::allow(const LatencyTarget& target) {
    const std::string key = text::lowercased(target.host) + ":" + std::to_string(target.port);
    const auto now = clock_->steadyNow();
    // Look-up and store share one lock, so two simultaneous requests for a target cannot both
    // pass.
    std::lock_guard lock(mu_);
    const auto found = lastByTarget_.find(key);
    if (found != lastByTarget_.end()) {
        const auto elapsed = now - found->second;
        // After 3 s the caller is told to wait 7 s; at exactly 10 s it passes.
        if (elapsed < latencyRequestCooldown)
            return Decision{false, latencyRequestCooldown - elapsed};
    }
    lastByTarget_[key] = now;
    return Decision{true, {}};
}

}  // namespace tavrin::service
