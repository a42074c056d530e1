#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/connection/UsageReportSessionScope.hpp"
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"
#include "TAVRINMacRoutingCore/telemetry/ActivationAttribution.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class APIClient;
class ClientActivationReporter;
class ConnectionReviewPromptController;
class UsageReportOutbox;
class UsageReportRetryStorage;
struct UsageReportRetryState;

// Usage reports, activation milestones and the connection review prompt.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class TelemetryArea : public FeatureArea {
public:
    explicit TelemetryArea(AppModel& model);
    ~TelemetryArea() override;

    virtual void dismissConnectionReview();
    virtual Task submitConnectionReview(std::int64_t rating, std::vector<std::string> reasons,
                                        std::string comment);
    // Turns activation reporting on or off; the choice itself is stored with the settings.
    virtual Task setActivationTelemetryEnabled(bool enabled);
    // One usage report cycle: the pending report sent again, or the traffic since the last
    // accepted report stored and sent; only an accepted report moves the baseline and leaves
    // the outbox. Runs when signed in and connected; never fails. `silent` keeps a failure out
    // of the log.
    virtual Task reportUsage(bool silent);
    // The launch's install attribution ("--download-session-id=", "--channel-identifier=") and
    // the first-launch milestone.
    virtual Task reportLaunchActivation(std::vector<std::string> arguments);

    // The outbox the application keeps under its data folder; without one no report is made.
    void setUsageReportStorage(std::shared_ptr<UsageReportRetryStorage> storage);
    UsageReportOutbox* usageReportOutbox() const { return outbox_.get(); }
    // Forgets the pending report of the account (user id as text) at the API base.
    void clearPendingUsageReport(std::string_view apiBase, std::string_view userID);

    // A cycle is running.
    bool usageReportInFlight = false;

    // The activation milestones' reporter, made on first use.
    ClientActivationReporter& activationReporter();
    // Records a milestone with the current token, for the current API base.
    virtual Task recordActivation(ClientActivationMilestone milestone);
    // The same in a task of its own: nothing waits for the service's telemetry.
    void recordActivationInBackground(ClientActivationMilestone milestone);
    // A URL the application was asked to open: install attribution, then the first launch
    // reported again with it.
    virtual Task rememberDownloadAttribution(std::string url);
    // How long the first launch waits for an attribution URL when the arguments hold none.
    static constexpr std::chrono::milliseconds attributionWait{750};

    // The review prompt's counter over the settings and the model's clock, made on first use.
    ConnectionReviewPromptController& connectionReviewPromptController();
    // The user ended a connection that was up, signed in before and after: counts it and opens
    // the rating prompt when it is due.
    void connectionSessionEnded(double durationSeconds, std::string nodeName, ProxyMode mode,
                                ProtocolScene scene);

    // The settings keys of the traffic already covered by accepted reports.
    static constexpr std::string_view baselineUploadKey = "traffic_report_up";
    static constexpr std::string_view baselineDownloadKey = "traffic_report_down";
    static constexpr std::string_view baselineRuntimeEpochKey = "traffic_report_runtime_epoch";
    // The source every report names.
    static std::string_view usageReportSource();

protected:
    // The client the cycle sends with, bound to the scope it started for.
    virtual APIClient usageReportClient(const UsageReportSessionScope& scope) const;

private:
    enum class Step { carryOn, stop };
    Task runUsageReportCycle(UsageReportSessionScope scope, bool silent);
    bool usageScopeHolds(const UsageReportSessionScope& scope) const;
    // Moves a report kept in the settings store into the outbox.
    boost::asio::awaitable<Status> moveReportFromSettings(const std::string& scopedKey,
                                                          const std::string& legacyKey);
    // The pending report, with an unreadable one set aside (and logged) so the cycle goes on.
    boost::asio::awaitable<Result<std::optional<UsageReportRetryState>>> pendingReport(
        const std::string& scopedKey, const std::string& legacyKey);
    boost::asio::awaitable<Result<std::optional<std::string>>> outboxBytes(std::string key);
    boost::asio::awaitable<Step> acceptReport(const UsageReportSessionScope& scope,
                                              const APIClient& client,
                                              const UsageReportRetryState& report,
                                              const std::string& key, boost::json::object answer);
    Task handleUsageReportFailure(const UsageReportSessionScope& scope, Error failure, bool silent);
    void writeBaseline(double up, double down);

    std::shared_ptr<UsageReportOutbox> outbox_;
    std::unique_ptr<ConnectionReviewPromptController> reviewController_;
    std::unique_ptr<ClientActivationReporter> activationReporter_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin
