#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

// Usage reports, activation milestones and the connection review prompt.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class TelemetryArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    virtual void dismissConnectionReview();
    virtual Task submitConnectionReview(std::int64_t rating, std::vector<std::string> reasons,
                                        std::string comment);
    // Turns activation reporting on or off; the choice itself is stored with the settings.
    virtual Task setActivationTelemetryEnabled(bool enabled);
    // Every minute: sends the pending or a new usage report, when signed in and connected.
    virtual Task reportUsage(bool silent);
    // The launch's install attribution ("--download-session-id=", "--channel-identifier=") and
    // the first-launch milestone.
    virtual Task reportLaunchActivation(std::vector<std::string> arguments);
};

}  // namespace tavrin
