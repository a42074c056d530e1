#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tavrin {

// The domain of the error a cancelled task reports as a value.
inline constexpr std::string_view cancellationErrorDomain = "Cancellation";
Error cancellationError();
bool isCancellationError(const Error& error);

// Marks errors that the runtime attributes to the node, and recognises the mark, also on an
// underlying error.
class NodeConnectionFailurePolicy {
public:
    NodeConnectionFailurePolicy() = delete;
    static constexpr std::string_view userInfoKey = "TAVRINNodeConnectionFailure";
    static bool isNodeFailure(const Error& error);
    static Error marked(Error error);
};

// Lets automatic node-failure refreshes happen only with a growing, jittered distance.
class NodeFailureRefreshBackoff {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr double defaultBaseInterval = 30;
    static constexpr double defaultMaximumInterval = 1800;
    static constexpr double defaultJitterFraction = 0.2;

    NodeFailureRefreshBackoff(double baseInterval = defaultBaseInterval,
                              double maximumInterval = defaultMaximumInterval,
                              double jitterFraction = defaultJitterFraction,
                              std::function<TimePoint()> now = {},
                              std::function<double()> randomUnit = {});

    bool canRefreshNow() const;
    bool beginAutomaticRefresh();
    void reset() {
        automaticRefreshCount_ = 0;
        nextAllowedAt_.reset();
    }
    static double interval(std::int64_t afterRefreshCount, double baseInterval,
                           double maximumInterval, double jitterFraction, double randomUnit);

    std::int64_t automaticRefreshCount() const { return automaticRefreshCount_; }
    const std::optional<TimePoint>& nextAllowedAt() const { return nextAllowedAt_; }

private:
    double baseInterval_;
    double maximumInterval_;
    double jitterFraction_;
    std::function<TimePoint()> now_;
    std::function<double()> randomUnit_;
    std::int64_t automaticRefreshCount_ = 0;
    std::optional<TimePoint> nextAllowedAt_;
};

}  // namespace tavrin
