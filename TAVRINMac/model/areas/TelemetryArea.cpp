#include "TAVRINMac/model/areas/TelemetryArea.hpp"

#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/telemetry/ClientActivationReporter.hpp"
#include "TAVRINMac/telemetry/UsageReportOutbox.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/system/PlatformWords.hpp"
#include "TAVRINMacRoutingCore/telemetry/ConnectionReviewPromptController.hpp"
#include "TAVRINMacRoutingCore/telemetry/UsageReportRetryState.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "TAVRINMacRoutingCore/updates/ReleaseUpdateDecision.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

ClientActivationReporter& TelemetryArea::activationReporter() {
    if (!activationReporter_) {
        ClientActivationReporter::Options options;
        options.defaults = &model_.settings();
        options.platform = std::string(platform_words::platform);
        options.version = model_.connection().appVersion();
        options.arch = std::string(ClientReleaseArchitecture::current());
        auto clock = model_.sharedClock();
        options.now = [clock] { return clock->now(); };
        options.uuid = [] { return text::asciiLowercased(makeUUIDString()); };
        // Through the API fail-over, as every request to the service.
        const APISession session = model_.api().session();
        options.transport = [session](HTTPRequest request) -> boost::asio::awaitable<Result<int>> {
            auto response = co_await session.transport(std::move(request));
            if (!response) co_return response.takeError();
            co_return response->status;
        };
        activationReporter_ = std::make_unique<ClientActivationReporter>(std::move(options));
    }
    return *activationReporter_;
}

Task TelemetryArea::setActivationTelemetryEnabled(bool enabled) {
    activationReporter().setEnabled(enabled);
    co_return;
}

Task TelemetryArea::recordActivation(ClientActivationMilestone milestone) {
    const std::string token = needsAccessToken(milestone) ? model_.state().token : std::string();
    co_await activationReporter().record(milestone, token, model_.state().apiBase);
}

void TelemetryArea::recordActivationInBackground(ClientActivationMilestone milestone) {
    auto record = [](TelemetryArea* area, std::shared_ptr<bool> alive,
                     ClientActivationMilestone which) -> Task {
        if (*alive) co_await area->recordActivation(which);
    };
    boost::asio::co_spawn(model_.actor().executor(), record(this, alive_, milestone),
                          boost::asio::detached);
}

Task TelemetryArea::rememberDownloadAttribution(std::string url) {
    ClientActivationReporter& reporter = activationReporter();
    const bool session = reporter.rememberDownloadSessionFromURL(url);
    const bool channel = reporter.rememberChannelIdentifierFromURL(url);
    if (session || channel) co_await recordActivation(ClientActivationMilestone::firstLaunch);
}

Task TelemetryArea::reportLaunchActivation(std::vector<std::string> arguments) {
    const auto alive = alive_;
    const auto session = ActivationAttribution::downloadSessionID(arguments);
    const auto channel = ActivationAttribution::channelIdentifier(arguments);
    ClientActivationReporter& reporter = activationReporter();
    if (session) (void)reporter.rememberDownloadSession(*session);
    if (channel) (void)reporter.rememberChannelIdentifier(*channel);
    if (!session && !channel) {
        // An attribution URL handed over with the launch is stored first.
        try {
            co_await model_.sharedClock()->sleep(attributionWait);
        } catch (const CancellationError&) {
        }
        if (!*alive) co_return;
    }
    co_await recordActivation(ClientActivationMilestone::firstLaunch);
}

}  // namespace tavrin
