#pragma once
#include "TAVRINMacRoutingCore/runtime/ApplicationTerminationCleanup.hpp"

namespace tavrin {

// Whether the application may quit after its bounded proxy clean-up: a failed clean-up keeps it
// running, unless an update restart waits for it to go.
struct UpdateTerminationPolicy {
    static bool shouldTerminate(bool cleanupSucceeded, bool updateRestartPending) {
        return cleanupSucceeded || updateRestartPending;
    }
    static bool shouldTerminate(ApplicationTerminationCleanupOutcome outcome,
                                bool updateRestartPending) {
        return outcome != ApplicationTerminationCleanupOutcome::failed || updateRestartPending;
    }
};

}  // namespace tavrin
