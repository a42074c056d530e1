#pragma once
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tavrin {

enum class ApplicationTerminationCleanupOutcome { succeeded, failed, timedOut };

// The quit-time clean-up raced against a time limit, with exactly one outcome. The clean-up
// runs on the caller's executor (the main actor) and is never interrupted: past the limit its
// result is dropped, but a restore it is in the middle of still finishes. A limit of 0 or
// less, or not a number, times out at once; one above 3600 s waits 3600 s.
class ApplicationTerminationCleanup {
public:
    ApplicationTerminationCleanup() = delete;

    static boost::asio::awaitable<ApplicationTerminationCleanupOutcome> wait(
        Clock& clock, double timeoutSeconds, std::function<boost::asio::awaitable<bool>()> cleanup);
};

}  // namespace tavrin
