#pragma once
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/ads/TestPageAdCarousel.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/connectionlog/ConnectionLogRecord.hpp"
#include "TAVRINMacRoutingCore/connectionlog/ConnectionRoutingDecision.hpp"
#include "TAVRINMacRoutingCore/connectionlog/MihomoConnectionLogParser.hpp"
#include "TAVRINMacRoutingCore/connectionlog/ProxyEntryNodeNames.hpp"
#include "TAVRINMacRoutingCore/secrets/SecretRedactor.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// The inbox, announcements, the ticker, the test-page ad, diagnostics and logs.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class MessagesArea : public FeatureArea {
public:
    explicit MessagesArea(AppModel& model);
    ~MessagesArea() override;

    // Empties the connection and debug log capture, histories and published lists (a new
    // account or routing scope starts with none of the previous one's lines).
    void clearCapturedLogs();

    virtual Task openMessages();
    // No id: every message.
    virtual Task markMessagesRead(std::optional<std::int64_t> messageID);
    virtual void openMessageLink(std::int64_t messageID);
    virtual void dismissHomepageAnnouncement();
    virtual Task refreshTickerMessages();
    virtual void dismissTickerMessage(std::string key);
    virtual Task refreshTestPageAd();
    virtual void dismissTestPageAd();
    virtual void openTestPageAd(std::int64_t id);
    virtual Task openWebsite();
    virtual Task openOrdersWebsite();
    virtual Task openPrivateNodeStudio();
    virtual Task runIPTest();
    virtual Task runNetworkDiagnostics(std::string host);
    // No text: every log line.
    virtual void copyLogs(std::optional<std::string> text);
    virtual void copyLog(std::string text);
    virtual void copyVersion();
    virtual void clearLogs();

    // Prepends one line to the visible log (newest first, 500 kept).
    virtual void addLog(std::string level, std::string message);
    // The test-page ad carousel, started and stopped as the test page is shown and left.
    virtual void startTestPageAds();
    virtual void stopTestPageAds();
    // The ads may run only on the test page while the main window is shown, mapped and not
    // minimised (the desktop's mirrored state; being mapped stands in for not being covered).
    bool canDisplayTestPageAds() const;
    // Starts the ads when they may run, stops them otherwise; runs on every change of the
    // window's state.
    void synchronizeTestPageAds();
    // Records the core's connection events into the connection log while connected. Does
    // nothing while a capture runs; the model cancels it when the connection goes down.
    virtual void startConnectionLogCapture();
    // One parsed core event into both histories; published by publishConnectionLogs().
    // False when the event was left out (no host, the client's own traffic).
    bool recordConnectionLogEvent(const MihomoConnectionLogEvent& event);
    // Both histories as the page's lists.
    void publishConnectionLogs();
    static boost::json::object connectionLogObject(const ConnectionLogRecord& record);
    const std::deque<ConnectionLogRecord>& connectionLogHistory() const {
        return connectionLogHistory_;
    }
    const std::deque<ConnectionLogRecord>& debugLogHistory() const { return debugLogHistory_; }
    // Core lines left out because the main actor fell more than the backlog behind.
    std::uint64_t droppedConnectionLogLines() const { return droppedConnectionLogLines_; }
    // The most core lines that waited for the main actor at once, in this capture.
    std::size_t connectionLogBacklogPeak() const;

    // Why the client's routing sends a connection's host (`target`; `host` is its domain,
    // empty for an IP literal) where it does, after the current mode, rules and nodes.
    ConnectionRoutingDecision connectionRoutingDecision(std::string_view target,
                                                        std::string_view host) const;
    bool isNodeEndpoint(std::string_view host) const;
    // Any of the hosts is the service's API host or a node's server.
    bool isConnectionLogServerEndpoint(const std::vector<std::string>& hosts) const;

    // The network diagnostics' checks; each gives its item of the published
    // `networkDiagnostics`.
    struct DiagnosticHTTPProfile {
        std::string label;
        std::string detail;
        bool viaProxy = true;
    };
    DiagnosticHTTPProfile diagnosticHTTPProfile() const;
    // The target, then the fall-backs, until one answers; through the mixed port a 502–504 is
    // the core's answer for a dead node, not the target's.
    boost::asio::awaitable<boost::json::object> diagnoseHTTP(std::string host, std::string label,
                                                             std::string detail, bool viaProxy);
    boost::asio::awaitable<boost::json::object> diagnoseDNS(std::string host);
    boost::asio::awaitable<boost::json::object> diagnoseRoute();
    // The HTTP item's name and detail after the current mode.
    void refreshNetworkDiagnosticHTTPLabel();
    static constexpr double diagnosticToolTimeoutSeconds = 8.0;
    static constexpr std::size_t diagnosticToolOutputBytes = 64 * 1024;
    static constexpr const char* nameServiceTool = "/usr/bin/getent";
    static constexpr const char* routeTool = "/usr/bin/ip";

    // The exit-IP test's services, asked side by side; each gives its item of `ipTest`.
    struct IPEchoService {
        std::string id;
        std::string name;
        std::string url;
    };
    std::vector<IPEchoService> ipEchoServices() const;
    // The mixed port while connected; the requests go straight out otherwise.
    std::optional<std::int64_t> ipTestProxyPort() const;
    // The body and the whole request's time in milliseconds.
    boost::asio::awaitable<Result<std::pair<std::string, std::int64_t>>> fetchIPTestData(
        std::string url, std::vector<std::pair<std::string, std::string>> headers);
    boost::asio::awaitable<boost::json::object> queryIPEcho(IPEchoService service);

    const TestPageAdCarousel& testPageAdCarousel() const { return adCarousel_; }
    // The configured API base, or for the production base the one with the host in use.
    std::string activeAPIBaseURLString() const;
    static constexpr std::chrono::seconds testPageAdRefreshInterval{60};

    // The text with the marker over every secret held now and over secret-shaped parts.
    std::string redacted(std::string_view text) const;

    // The name of the current ticker session and the ticker keys dismissed in it.
    virtual std::string tickerSessionScope() const;
    virtual std::set<std::string> tickerDismissedKeys(const std::string& scope) const;

    static constexpr std::size_t maximumLogCount = 500;
    static constexpr std::size_t maximumConnectionLogCount = 500;
    static constexpr std::size_t maximumDebugLogCount = 1000;
    // Core lines waiting for the main actor; more are counted and dropped.
    static constexpr std::size_t maximumPendingConnectionLines = 1000;
    // The shortest time between two turns that take captured lines in: the page sees a flood
    // in a few publishes a second instead of one per line.
    static constexpr std::chrono::milliseconds connectionLogDrainInterval{100};
    static constexpr const char* tickerDismissedKey = "tavrin.ticker.dismissed.v1";

protected:
    // For a capture started after the change.
    void setCaptureDrainInterval(std::chrono::milliseconds interval) {
        captureDrainInterval_ = interval;
    }
    // The secrets this process holds now: the token pair, the typed password, the LAN
    // password, the guest token and the core controller's secret.
    virtual std::set<std::string> heldSecrets() const;
    // Opens the core's log stream: each line goes to `onLine` on any thread until the returned
    // holder is let go. None when no runtime can give one.
    virtual std::shared_ptr<void> openConnectionLogStream(std::function<void(std::string)> onLine);
    // A system tool's standard output, on a thread of its own; empty when it fails, times out
    // or is stopped.
    virtual boost::asio::awaitable<std::string> runDiagnosticTool(
        std::string executable, std::vector<std::string> arguments);
    // One request's HTTP status, through the mixed port or straight out.
    virtual boost::asio::awaitable<Result<int>> diagnosticHTTPStatus(std::string url,
                                                                     bool viaProxy);
    virtual std::vector<std::string> diagnosticFallbackURLs() const;
    // The API hosts the fail-over may use, for the production API base.
    virtual std::vector<std::string> serviceCandidateHosts() const;
    // The API host the fail-over uses now.
    virtual std::string serviceActiveHost() const;

private:
    struct CaptureFeed;
    // The page's ad object for what the carousel shows; an impression when `displayed`.
    void publishTestPageAd(bool displayed);
    void scheduleTestPageAdWake();
    // The shown ad's image into the page's own store, once per address.
    void fetchAdMedia(std::int64_t id, std::string url);
    void recordTestPageAdEvent(std::int64_t id, std::string kind, std::string origin);
    // A client of `origin` without the access token.
    APIClient publicAPI(const std::string& origin) const;
    // `messages` and `unread` from an inbox reply.
    void applyInbox(boost::json::object reply);
    // `announce`: the success toast.
    Task markRead(std::optional<std::int64_t> messageID, bool announce);
    // The website at `redirectTo`, signed in by a fresh hand-off ticket.
    Task openHandoff(std::string redirectTo, std::string label, bool logOpened);
    boost::asio::awaitable<Status> handoffWork(std::string redirectTo, bool logOpened);
    void drainCapture(CaptureFeed& feed);
    void stopCapture();
    const NodeEndpointIndex& nodeEndpoints() const;

    // Rebuilt whenever the held secrets change.
    mutable SecretRedactor redactor_;
    mutable std::set<std::string> redactorSecrets_;

    std::deque<ConnectionLogRecord> connectionLogHistory_;  // newest first
    std::deque<ConnectionLogRecord> debugLogHistory_;       // newest first
    std::uint64_t droppedConnectionLogLines_ = 0;
    // Recorded since the last publish, in front of both histories.
    std::size_t unpublishedConnectionLogRecords_ = 0;
    std::shared_ptr<CaptureFeed> captureFeed_;
    std::shared_ptr<void> captureStream_;
    std::chrono::milliseconds captureDrainInterval_ = connectionLogDrainInterval;
    CancellationRegistration captureCancelled_;

    // The node endpoints of the manifest and node list revisions they were read from.
    mutable NodeEndpointIndex nodeEndpoints_;
    mutable ProxyEntryNodeNames entryNodeNames_;
    mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> nodeEndpointsRevision_;

    // The diagnostics' tool threads; stopped and joined when the area goes.
    std::shared_ptr<std::atomic<bool>> toolsStopped_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex toolThreadsLock_;
    std::vector<std::thread> toolThreads_;

    TestPageAdCarousel adCarousel_;
    // The latest fetch's token: an older fetch's reply is dropped.
    std::string adRequest_;
    std::string adMediaFetching_;
    std::optional<CancellationHandle> adRefreshTask_;
    std::optional<CancellationHandle> adExpiryTask_;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin
