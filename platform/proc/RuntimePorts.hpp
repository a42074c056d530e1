#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tavrin::platform {

// Bind tests on 127.0.0.1. Linux refuses the bind beside any listener on the port, with or
// without SO_REUSEADDR; without it, a port that a recently closed socket holds in TIME_WAIT is
// refused too.
class RuntimePortBindabilityProbe {
public:
    RuntimePortBindabilityProbe() = delete;

    static bool canBindLoopback(std::int64_t port);
    static bool canBindLoopbackWithoutAddressReuse(std::int64_t port);
};

class RuntimePortReleaseWaiter {
public:
    RuntimePortReleaseWaiter() = delete;

    // True as soon as every port in 1...65535 of the list binds (with address reuse); false
    // when the timeout passes first. Tests at least once; blocks the calling thread.
    static bool waitUntilBindable(const std::vector<std::int64_t>& ports, double timeoutSeconds,
                                  double pollIntervalSeconds);
};

class RuntimeControllerPortAllocator {
public:
    RuntimeControllerPortAllocator() = delete;

    // From the preferred port (when inside [lower, upper], else from lower) up to the upper
    // bound, then from the lower bound up to just below the start; the first that binds.
    static std::optional<std::int64_t> select(
        std::int64_t preferredPort, std::int64_t lower, std::int64_t upper,
        const std::function<bool(std::int64_t)>& isBindable =
            RuntimePortBindabilityProbe::canBindLoopbackWithoutAddressReuse);
};

}  // namespace tavrin::platform
