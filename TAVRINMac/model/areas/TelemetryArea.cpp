#include "TAVRINMac/model/areas/TelemetryArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/telemetry/UsageReportOutbox.hpp"
#include "TAVRINMacRoutingCore/telemetry/ConnectionReviewPromptController.hpp"
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryState.hpp"

#include <utility>

namespace tavrin {

TelemetryArea::TelemetryArea(AppModel& model) : FeatureArea(model) {}

TelemetryArea::~TelemetryArea() {
    *alive_ = false;
}

void TelemetryArea::setUsageReportStorage(std::shared_ptr<UsageReportRetryStorage> storage) {
    outbox_ = storage ? std::make_shared<UsageReportOutbox>(std::move(storage)) : nullptr;
}

void TelemetryArea::clearPendingUsageReport(std::string_view apiBase, std::string_view userID) {
    if (outbox_) outbox_->clear(usageReportStorageKey(apiBase, userID));
}

Task TelemetryArea::setActivationTelemetryEnabled(bool) {
    // No reporter runs yet, so there is nothing to tell; the setting is saved by its caller.
    co_return;
}

// Runs at every launch, unasked: nothing to say without a reporter.
Task TelemetryArea::reportLaunchActivation(std::vector<std::string>) {
    co_return;
}

}  // namespace tavrin
