// The snapshot of the whole visible state that the page redraws from.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/SnapshotMappers.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/MessagesArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/PaymentsArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMacRoutingCore/account/TrafficQuotaPolicy.hpp"
#include "TAVRINMacRoutingCore/concurrency/Clock.hpp"
#include "TAVRINMacRoutingCore/json/FiniteNumbers.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/model/SubscriptionSummary.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>
#include <chrono>

namespace tavrin {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The fixed user name of the LAN sharing proxy.
constexpr const char* lanUsername = "tavrin";

object guestObject(const GuestAuthorization& guest) {
    using namespace std::chrono;
    const auto quota = TrafficQuotaPolicy::quota(guest.raw);
    const double expiresAt = duration<double>(guest.expiresAt.time_since_epoch()).count();
    return object{
        {"expiresAt", expiresAt},
        {"trafficUsedBytes", guest.trafficUsedBytes},
        {"trafficMode", quota.mode},
        {"trafficLimitBytes", json::finiteOrNull(quota.limitBytes)},
        {"bandwidthLimitBps", guest.bandwidthLimitBps},
        {"nodeLimit", guest.nodeLimit},
    };
}

object authObject(const AppState& s) {
    return object{
        {"isCheckingPassword", s.isCheckingPassword},
        {"isSendingCode", s.isSendingCode},
        {"codeCooldown", s.codeCooldown},
        {"isLoggingIn", s.isLoggingIn},
        {"loginRequiresCode", !s.loginCodeEmail.empty()},
        {"isCheckingRegistrationEmail",
         s.registrationEmailAvailability.status == RegistrationEmailAvailability::Status::checking},
        {"registrationEmail", object{{"email", s.registrationEmailAvailability.email},
                                     {"status", rawValue(s.registrationEmailAvailability.status)},
                                     {"requestId", s.registrationEmailRequestID}}},
        {"message", s.authMessage},
    };
}

object updateObject(const AppState& s, bool canOpenPackage) {
    const auto& decision = s.releaseDecision;
    return object{
        {"level", decision ? rawValue(decision->level) : "none"},
        {"targetVersion", decision ? decision->targetVersion : std::string()},
        {"targetBuild", decision ? decision->targetBuild : std::string()},
        {"releaseNotes", decision ? decision->releaseNotes : std::string()},
        {"failureReason", decision ? decision->failureReason : std::string()},
        {"checkFailure", s.updateCheckFailure},
        {"canOpenPackage", canOpenPackage},
        {"recommendedVisible", s.recommendedUpdateVisible},
    };
}

std::int64_t millisecondsSince1970(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

object AppModel::tickerSnapshot() const {
    const auto scope = messages_->tickerSessionScope();
    const auto dismissed = messages_->tickerDismissedKeys(scope);
    array items;
    for (const auto& item : state_.tickerItems) {
        // An item whose key cannot be written is shown: nobody can have dismissed it.
        const auto key = snapshot::tickerItemKey(json::asObject(item));
        if (key && dismissed.contains(*key)) continue;
        items.push_back(item);
    }
    return object{{"settings", state_.tickerSettings},
                  {"items", std::move(items)},
                  {"revision", state_.tickerDismissRevision}};
}

object AppModel::webSnapshotHead() const {
    const AppState& s = state_;
    const auto now = clock().now();
    const bool isSignedIn = signedIn();
    const bool proxyAllowed = canUseProxy();
    const bool isGuest = guestActive();
    const auto raw = subscriptionRaw();
    const auto summary = SubscriptionSummary::from(raw, s.language);

    const std::optional<ProxyNode> displayNode =
        proxyAllowed ? connectionDisplayNode() : std::nullopt;

    std::vector<std::string> pendingIDs(s.nodeLatencyTestSession.pendingNodeIDs.begin(),
                                        s.nodeLatencyTestSession.pendingNodeIDs.end());
    std::sort(pendingIDs.begin(), pendingIDs.end());

    array pendingPayments;
    if (isSignedIn) {
        for (const auto& record :
             payments_->planPaymentSessions().pendingRecords(planPaymentScope())) {
            pendingPayments.push_back(snapshot::pendingPaymentEntry(record));
        }
    }
    object firstPendingPayment =
        pendingPayments.empty() ? object{} : pendingPayments.front().as_object();

    object ownNodeImport;
    if (isSignedIn) {
        const bool canUse = canImportOwnNodes();
        ownNodeImport = object{
            {"canUse", canUse},
            {"canCreatePrivateNodes", canCreatePrivateNodes()},
            {"busy", s.ownNodeImportBusy},
            {"canCancel", ownNodes_->importCanBeCancelled()},
            {"revision", s.ownNodeImportRevision},
            {"count", canUse ? static_cast<std::int64_t>(s.ownNodeImportRecord.nodes.size()) : 0},
            {"sourceType",
             canUse ? std::string(rawValue(s.ownNodeImportRecord.sourceType)) : std::string()},
            {"canRefresh", canUse && s.ownNodeImportRecord.canRefresh()},
        };
    }

    const bool routingVisible = isSignedIn || isGuest;
    const bool routingEditable =
        (isSignedIn && s.routingSyncState == "synced") || (isGuest && !guestRoutingBusy);
    const bool reviewVisible = isSignedIn && !text::trimWhitespaceAndNewlines(s.token).empty();
    const std::int64_t startedAtMs =
        s.connected ? millisecondsSince1970(s.connectionStartedAt.value_or(now)) : 0;

    const auto whenSignedIn = [&](const object& stored) { return isSignedIn ? stored : object{}; };

    object out;
    out.reserve(95);  // with the lists that follow
    out["page"] = rawValue(s.page);
    out["homepageAnnouncement"] = s.homepageAnnouncement;
    out["testPageAd"] = s.testPageAd;
    out["ticker"] = tickerSnapshot();
    out["signedIn"] = isSignedIn;
    out["canUseProxy"] = proxyAllowed;
    out["guestActive"] = isGuest;
    out["guestAccess"] = isGuest ? guestObject(*s.guestAccess) : object{};
    out["subscriptionLoaded"] = isSignedIn && summary.hasAuthoritativeSnapshot;
    out["loading"] = s.loading;
    out["accountCardRefreshScope"] = s.accountCardRefreshScope;
    out["hasSnapshot"] = true;
    out["connected"] = s.connected;
    out["connectionPhase"] = connection_->connectionPhase();
    out["reconnectAtMs"] = connection_->reconnectDueAtMs();
    out["connectionReview"] = reviewVisible ? s.connectionReview : object{};
    out["liveTrafficEnabled"] = s.liveTrafficEnabled;
    out["connectionStartedAtMs"] = startedAtMs;
    out["mode"] = rawValue(s.selectedMode);
    out["scene"] = rawValue(s.selectedScene);
    out["modeLabel"] = connection_->localizedModeLabel(s.selectedMode);
    out["modeSwitchPhase"] = rawValue(s.modeSwitchPhase);
    out["modeSwitchTarget"] = s.modeSwitchTarget ? rawValue(*s.modeSwitchTarget) : "";
    out["modeSwitchFailureReason"] = s.modeSwitchFailureReason;
    out["email"] = s.email;
    out["deviceId"] = s.deviceId;
    out["deviceName"] = s.deviceName;
    out["language"] = s.language;
    out["appVersion"] = connection_->appVersion();
    out["appBuild"] = connection_->appBuild();
    out["apiBase"] = s.apiBase;
    out["mixedPort"] = s.mixedPort;
    out["autoCheckUpdate"] = s.autoCheckUpdate;
    out["activationTelemetry"] = s.activationTelemetryEnabled;
    out["startOnBoot"] = s.startOnBoot;
    out["autoConnect"] = s.autoConnect;
    out["lanSharing"] = s.lanSharing;
    out["lanUsername"] = lanUsername;
    out["lanPassword"] =
        s.lanSharing && s.lanPasswordVisible ? s.lanSharingPassword : std::string();
    out["lanPasswordVisible"] = s.lanPasswordVisible;
    out["lanCredentialsBusy"] = s.lanCredentialsBusy;
    out["authConfig"] = s.authConfig;
    out["auth"] = authObject(s);
    out["testingNodes"] = s.testingNodes;
    out["testingNodeIds"] = snapshot::textArray(pendingIDs);
    out["nodeTestCompletedCount"] = s.nodeLatencyTestSession.completedCount;
    out["nodeTestTotalCount"] = s.nodeLatencyTestSession.totalCount;
    out["nodeTestSummary"] = s.nodeTestSummary;
    out["errorMessage"] = s.errorMessage;
    out["accountDeletionError"] = whenSignedIn(s.accountDeletionError);
    out["unread"] = isSignedIn ? s.unread : 0;
    out["selectedNodeId"] = proxyAllowed ? s.selectedNodeId : std::string();
    out["favoriteNodeIds"] = isSignedIn ? snapshot::textArray(s.favoriteNodeIds) : array{};
    out["selectedNodeName"] = displayNode ? displayNode->name : std::string();
    out["selectedNodeLatencyMs"] = displayNode ? displayNode->latencyMs : 0;
    out["subscription"] = isSignedIn ? snapshot::subscriptionEntry(raw, now, s.language) : object{};
    out["planPurchaseOptions"] = s.planPurchaseOptions;
    out["paymentMethods"] = s.paymentMethods;
    out["planCheckoutQuote"] = s.planCheckoutQuote;
    out["pendingPlanPayment"] = std::move(firstPendingPayment);
    out["pendingPlanPayments"] = std::move(pendingPayments);
    out["ownNodeImport"] = std::move(ownNodeImport);
    out["dashboard"] = whenSignedIn(s.dashboard);
    out["profile"] = whenSignedIn(s.profile);
    out["subscriptionDetail"] = whenSignedIn(s.subscriptionDetail);
    out["subscriptionEligibility"] = whenSignedIn(s.subscriptionEligibility);
    out["messages"] = whenSignedIn(s.messages);
    out["messagesError"] = isSignedIn ? s.messagesError : std::string();
    out["messageReadInFlight"] = s.messageReadInFlight;
    out["sessions"] = whenSignedIn(s.sessions);
    out["wallet"] = whenSignedIn(s.wallet);
    out["invite"] = whenSignedIn(s.invite);
    out["orders"] = whenSignedIn(s.orders);
    out["settings"] = whenSignedIn(s.userSettings);
    out["subscriptionLinks"] = whenSignedIn(s.subscriptionLinks);
    out["shareLinkQR"] = whenSignedIn(s.shareLinkQR);
    out["liveTraffic"] = whenSignedIn(s.liveTraffic);
    out["networkDiagnostics"] = s.networkDiagnostics;
    out["ipTest"] = s.ipTest;
    out["releaseInfo"] = s.releaseInfo;
    out["updateDecision"] = updateObject(s, updates_->canOpenUpdatePackage());
    out["updateState"] = s.updateState;
    out["routing"] = routingVisible ? s.routing.jsonObject() : object{};
    out["routingSyncState"] = s.routingSyncState;
    out["routingPreview"] = routingVisible ? s.routingPreview : object{};
    out["routingEditable"] = routingEditable;
    out["applicationRoutingBusy"] = s.applicationRoutingBusy;
    out["connectionLogs"] = isSignedIn ? s.connectionLogs : array{};
    out["debugLogs"] = isSignedIn ? s.debugLogs : array{};
    out["deviceChallenge"] = s.deviceChallenge;
    out["toast"] = s.toast;
    return out;
}

array AppModel::planEntries() const {
    array entries;
    entries.reserve(state_.plans.size());
    for (const auto& plan : state_.plans) entries.push_back(snapshot::planEntry(plan));
    return entries;
}

array AppModel::logEntries() const {
    array entries;
    entries.reserve(state_.logs.size());
    for (const auto& line : state_.logs) {
        entries.push_back(object{{"timestamp", line.timestamp},
                                 {"time", line.time},
                                 {"level", line.level},
                                 {"message", line.message}});
    }
    return entries;
}

object AppModel::webSnapshot() const {
    object out = webSnapshotHead();
    out["applicationRoutingRules"] = routing_->applicationRuleEntries();
    out["applicationCatalog"] = routing_->applicationCatalogEntries();
    array nodeEntries;
    if (canUseProxy()) {
        nodeEntries.reserve(state_.nodes.size());
        for (const auto& node : state_.nodes)
            nodeEntries.push_back(snapshot::nodeEntry(node, state_.selectedNodeId));
    }
    out["nodes"] = std::move(nodeEntries);
    out["plans"] = planEntries();
    out["logs"] = logEntries();
    return out;
}

std::string AppModel::webSnapshotText() const {
    const object head = webSnapshotHead();
    std::string text;
    text.reserve(nodeListText_->size() + head.size() * 64 + state_.logs.size() * 128 + 4096);
    const std::string& applications = routing_->applicationListsText();
    text.reserve(text.capacity() + applications.size());
    snapshot::appendJSON(text, head);
    text.pop_back();  // the long lists close the object
    text.push_back(',');
    text.append(applications);
    text.append(",\"nodes\":");
    if (canUseProxy()) {
        nodeListText_->append(text, state_.nodes, state_.selectedNodeId);
    } else {
        text.append("[]");
    }
    text.append(",\"plans\":");
    snapshot::appendJSON(text, planEntries());
    text.append(",\"logs\":");
    snapshot::appendJSON(text, logEntries());
    text.push_back('}');
    return text;
}

}  // namespace tavrin
