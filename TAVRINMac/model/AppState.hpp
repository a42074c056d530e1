#pragma once
#include "TAVRINMacRoutingCore/account/OfflineManifestCacheRecord.hpp"
#include "TAVRINMacRoutingCore/account/RegistrationEmailAvailability.hpp"
#include "TAVRINMacRoutingCore/guest/GuestAuthorization.hpp"
#include "TAVRINMacRoutingCore/model/AppLog.hpp"
#include "TAVRINMacRoutingCore/model/PlanItem.hpp"
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/model/ProxyModeSwitchPhase.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/model/TeskPage.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyTestSession.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportRecord.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"
#include "TAVRINMacRoutingCore/updates/ReleaseUpdateDecision.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// The host the network diagnostics check until the user names another.
inline constexpr const char* defaultDiagnosticsHost = "https://www.example.com/";

// Everything the page can see, as one value. Only AppModel writes it (through AppModel::set, which
// announces each assignment and schedules the snapshot push); everyone else reads it.
// Fields are in the order the model declares them; objects and lists of objects are passed to
// the page as their owners left them.
//
// Each group names its owning area: the one that writes those fields. Another area that must
// change an owned field calls the owner's operation (ConnectionArea::markStopped(),
// AccountArea::clearSessionTokens(), SubscriptionArea::clearOfflineState()) rather than
// assigning it.
struct AppState {
    // Constructs the initial state; the device name is the running system's default.
    AppState();

    // Shell and navigation (the page: AppModel and the bridge), then connection, modes and
    // traffic. Owner: ConnectionArea (SettingsArea loads the stored choices at launch);
    // `connected` has no other writer.
    TeskPage page = TeskPage::dashboard;                                // 1
    ProxyMode selectedMode = ProxyMode::rule;                           // 2
    ProtocolScene selectedScene = ProtocolScene::automatic;             // 3
    ProxyModeSwitchPhase modeSwitchPhase = ProxyModeSwitchPhase::idle;  // 4
    std::optional<ProxyMode> modeSwitchTarget;                          // 5
    // Why the last connected switch failed, as its toast said; empty after a success.
    std::string modeSwitchFailureReason;
    bool connected = false;                                                    // 6
    bool liveTrafficEnabled = true;                                            // 7
    std::optional<std::chrono::system_clock::time_point> connectionStartedAt;  // 8
    boost::json::object connectionReview;                                      // 9
    bool loading = false;                                                      // 10

    // Settings and session. Owner: SettingsArea, except the sign-in fields and the token pair
    // (AccountArea; the model mirrors the pair from the session) and guest access (GuestArea).
    std::string apiBase;       // 11: the production API base
    std::string email;         // 12
    std::string password;      // 13: held for the running form only; never in the snapshot
    std::string token;         // 14
    std::string refreshToken;  // 15
    std::optional<GuestAuthorization> guestAccess;  // 16
    std::string deviceId;                           // 17
    std::string deviceName;                         // 18
    std::string language = "en";                    // 19
    std::int64_t mixedPort = 20260;                 // 20
    bool autoCheckUpdate = true;                    // 21
    bool activationTelemetryEnabled = true;         // 22
    bool startOnBoot = false;                       // 23
    bool autoConnect = false;                       // 24
    bool lanSharing = false;                        // 25
    bool lanPasswordVisible = false;                // 26
    std::string lanSharingPassword;                 // 27
    bool lanCredentialsBusy = false;                // 28

    // Nodes and account data. Owner: SubscriptionArea (the documents), NodesArea (the selection,
    // favourites; SettingsArea loads them at launch); AccountArea clears them at a session's end.
    std::string selectedNodeId;                      // 29
    std::optional<ProxyNode> connectedNodeSnapshot;  // 30
    std::vector<std::string> favoriteNodeIds;        // 31
    boost::json::object dashboard;                   // 32
    boost::json::object manifest;                    // 33
    boost::json::object authConfig;                  // 34
    boost::json::object profile;                     // 35
    boost::json::object subscriptionDetail;          // 36
    boost::json::object subscriptionEligibility;     // 37
    boost::json::object messages;                    // 38
    std::string messagesError;                       // 39
    bool messageReadInFlight = false;                // 40
    boost::json::object sessions;                    // 41
    std::string accountCardRefreshScope;             // 42
    boost::json::object wallet;                      // 43
    boost::json::object invite;                      // 44
    boost::json::object orders;                      // 45
    boost::json::object userSettings;                // 46
    boost::json::object subscriptionLinks;           // 47
    boost::json::object shareLinkQR;                 // 48
    boost::json::object liveTraffic;                 // 49

    // App updates. Owner: UpdatesArea.
    boost::json::object releaseInfo;                       // 50
    std::optional<ReleaseUpdateDecision> releaseDecision;  // 51
    bool recommendedUpdateVisible = false;                 // 52
    std::string updateCheckFailure;                        // 53
    std::optional<std::string> cachedUpdatePackageURL;     // 54
    boost::json::object updateState{
        {"phase", "idle"}, {"progress", 0}, {"receivedBytes", 0}, {"totalBytes", 0}};  // 55
    bool updateRestartPending = false;                                                 // 56

    // Offline access. Owner: SubscriptionArea (clearOfflineState() for the others).
    std::optional<OfflineManifestCacheRecord> offlineManifestCache;  // 57
    bool usingOfflineManifest = false;                               // 58

    // Routing rules. Owner: RoutingArea.
    AccountRoutingSnapshot routing = AccountRoutingSnapshot::empty();  // 59
    std::string routingSyncState = "offline-cache";                    // 60
    boost::json::object routingPreview;                                // 61
    std::vector<ApplicationRoutingRule> applicationRoutingRules;       // 62
    std::vector<MacApplicationInfo> applicationCatalog;                // 63
    bool applicationRoutingBusy = false;                               // 64

    // Own nodes. Owner: OwnNodesArea.
    OwnNodeImportRecord ownNodeImportRecord = OwnNodeImportRecord::empty();  // 65
    bool ownNodeImportBusy = false;                                          // 66
    std::uint64_t ownNodeImportRevision = 0;                                 // 67

    // Messages, promotions, diagnostics and logs. Owner: MessagesArea; the connection and
    // debug logs are the connection's capture (others empty it with
    // MessagesArea::clearCapturedLogs()).
    boost::json::array connectionLogs;  // 68
    boost::json::array debugLogs;       // 69
    boost::json::object networkDiagnostics{{"host", defaultDiagnosticsHost},
                                           {"items", boost::json::array{}}};  // 70
    boost::json::object ipTest{
        {"running", false}, {"hasRun", false}, {"items", boost::json::array{}}};     // 71
    std::string homepageAnnouncement;                                                // 72
    boost::json::object testPageAd;                                                  // 73
    boost::json::array tickerItems;                                                  // 74
    boost::json::object tickerSettings{{"intervalSeconds", 6}, {"effect", "fade"}};  // 75
    std::int64_t tickerDismissRevision = 0;                                          // 76
    boost::json::object deviceChallenge;                                             // 77

    // Nodes, plans and payments. Owner: SubscriptionArea (the node list, plans, purchase
    // options, methods) and PaymentsArea (the quote).
    std::vector<ProxyNode> nodes;            // 78
    std::vector<PlanItem> plans;             // 79
    boost::json::array planPurchaseOptions;  // 80
    boost::json::array paymentMethods;       // 81
    boost::json::object planCheckoutQuote;   // 82

    // Feedback. Written through AppModel (addLog, showToast) by every area.
    std::vector<AppLog> logs;                  // 83: newest first
    std::string errorMessage;                  // 84
    boost::json::object toast;                 // 85: {"id", "level", "message"}
    boost::json::object accountDeletionError;  // 86

    // Sign-in forms. Owner: AccountArea.
    std::string authMessage;                                      // 87
    bool isCheckingPassword = false;                              // 88
    bool isSendingCode = false;                                   // 89
    std::int64_t codeCooldown = 0;                                // 90
    bool isLoggingIn = false;                                     // 91
    std::string loginCodeEmail;                                   // 92
    RegistrationEmailAvailability registrationEmailAvailability;  // 93
    std::string registrationEmailRequestID;                       // 94

    // Latency tests (NodesArea) and the inbox count (SubscriptionArea).
    bool testingNodes = false;                      // 95
    NodeLatencyTestSession nodeLatencyTestSession;  // 96
    std::string nodeTestSummary;                    // 97
    std::int64_t unread = 0;                        // 98
};

}  // namespace tavrin
