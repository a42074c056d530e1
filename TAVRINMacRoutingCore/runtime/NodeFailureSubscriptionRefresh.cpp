#include "TAVRINMacRoutingCore/runtime/NodeFailureSubscriptionRefresh.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"

#include <openssl/rand.h>

#include <cmath>

namespace tavrin {
namespace {

double clampedNonNegative(double value) {
    return std::isnan(value) || value < 0 ? 0 : value;
}

// 53 random bits of the system source as a value in [0, 1).
double systemRandomUnit() {
    std::uint64_t bits = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1) return 0;
    return static_cast<double>(bits >> 11) / 9007199254740992.0;
}

}  // namespace

Error cancellationError() {
    return Error(std::string(cancellationErrorDomain), 1, "The operation was cancelled");
}

bool isCancellationError(const Error& error) {
    return error.domain == cancellationErrorDomain;
}

bool NodeConnectionFailurePolicy::isNodeFailure(const Error& error) {
    if (isCancellationError(error)) return false;
    if (const auto* mark = error.userInfo.if_contains(userInfoKey);
        mark && mark->is_bool() && mark->get_bool())
        return true;
    if (auto underlying = underlyingError(error)) return isNodeFailure(*underlying);
    return false;
}

Error NodeConnectionFailurePolicy::marked(Error error) {
    if (isCancellationError(error)) return error;
    error.userInfo[userInfoKey] = true;
    return error;
}

NodeFailureRefreshBackoff::NodeFailureRefreshBackoff(double baseInterval, double maximumInterval,
                                                     double jitterFraction,
                                                     std::function<TimePoint()> now,
                                                     std::function<double()> randomUnit)
    : baseInterval_(clampedNonNegative(baseInterval)),
      maximumInterval_(clampedNonNegative(maximumInterval)),
      jitterFraction_(clampedNonNegative(jitterFraction)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }),
      randomUnit_(randomUnit ? std::move(randomUnit) : systemRandomUnit) {}

double NodeFailureRefreshBackoff::interval(std::int64_t count, double base, double maximum,
                                           double jitter, double random) {
    base = clampedNonNegative(base);
    maximum = clampedNonNegative(maximum);
    jitter = clampedNonNegative(jitter);
    const std::int64_t exponent = count < 0 ? 0 : count >= 41 ? 40 : count;
    const double share = !std::isfinite(random) || random <= 0 ? 0 : random > 1 ? 1 : random;
    const double capped = std::min(base * std::pow(2.0, static_cast<double>(exponent)), maximum);
    return capped + jitter * capped * share;
}

bool NodeFailureRefreshBackoff::canRefreshNow() const {
    return !nextAllowedAt_ || now_() >= *nextAllowedAt_;
}

bool NodeFailureRefreshBackoff::beginAutomaticRefresh() {
    const TimePoint t = now_();
    if (nextAllowedAt_ && t < *nextAllowedAt_) return false;
    const double seconds = interval(automaticRefreshCount_, baseInterval_, maximumInterval_,
                                    jitterFraction_, randomUnit_());
    nextAllowedAt_ =
        t + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
    automaticRefreshCount_ += 1;
    return true;
}

}  // namespace tavrin
