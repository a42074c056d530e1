#include "TAVRINMac/model/areas/TelemetryArea.hpp"

#include <utility>

namespace tavrin {

void TelemetryArea::dismissConnectionReview() {
    notAvailable();
}

Task TelemetryArea::submitConnectionReview(std::int64_t, std::vector<std::string>, std::string) {
    notAvailable();
    co_return;
}

Task TelemetryArea::setActivationTelemetryEnabled(bool) {
    // No reporter runs yet, so there is nothing to tell; the setting is saved by its caller.
    co_return;
}

// Reports need a connection, and none is made yet: nothing to send, nothing to say.
Task TelemetryArea::reportUsage(bool) {
    co_return;
}

// Runs at every launch, unasked: nothing to say without a reporter.
Task TelemetryArea::reportLaunchActivation(std::vector<std::string>) {
    co_return;
}

}  // namespace tavrin
