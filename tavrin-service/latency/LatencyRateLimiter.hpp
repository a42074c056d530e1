#pragma once
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "tavrin-service/latency/LatencyTarget.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavrin::service {

inline constexpr std::chrono::seconds latencyRequestCooldown{10};

// One measurement per lower-cased "host:port" per cooldown, counted from the start of each
// allowed request. A refused request leaves the last time as it was. Shared by all requests of
// the endpoint; entries stay for the life of the service (one per distinct target).
class LatencyRateLimiter {
public:
    struct Decision {
        bool allowed = false;
        // The time left of the cooldown when refused.
        std::chrono::steady_clock::duration retryAfter{};
    };

    explicit LatencyRateLimiter(std::shared_ptr<const Clock> clock);

    Decision allow(const LatencyTarget& target);

private:
    std::shared_ptr<const Clock> clock_;
    std::mutex mu_;
    std::map<std::string, std::chrono::steady_clock::time_point> lastByTarget_;
};

}  // namespace tavrin::service
