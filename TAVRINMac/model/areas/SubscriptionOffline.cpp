// The verified offline manifest: saved with every fetched manifest, used while the service is
// unreachable, destroyed when the service rejects the account.
#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/OwnNodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/parse.hpp>

namespace tavrin {

// This key selects the stored record for saving, loading and clearing, so all three must build it
// here. An argument that is given is used even when it is an empty string; only an absent one is
// filled from the current session.
OfflineAccessScope SubscriptionArea::offlineScope(std::optional<std::string> userID,
                                                  std::optional<std::string> apiBase) const {
    return {apiBase ? *apiBase : model_.state().apiBase, userID ? *userID : userIDText(),
            model_.state().deviceId};
}

bool SubscriptionArea::saveOfflineManifestCache(
    const boost::json::object& manifest, std::optional<boost::json::object> subscriptionSnapshot) {
    boost::json::object subscription;
    // The subscription is taken from the first source that has one: the caller's snapshot, then
    // the model's raw subscription, then the manifest's own field. An empty snapshot counts as
    // none.
    if (subscriptionSnapshot && !subscriptionSnapshot->empty()) {
        subscription = std::move(*subscriptionSnapshot);
    } else if (auto raw = model_.subscriptionRaw(); !raw.empty()) {
        subscription = std::move(raw);
    } else {
        subscription = json::asObject(manifest.if_contains("subscription"));
    }
    const auto scope = offlineScope();
    // An incomplete scope is refused quietly, without a log line, and the published offline state
    // stays as it was.
    if (!scope.isValid()) return false;
    auto record =
        OfflineManifestCacheRecord::make(scope, manifest, subscription, model_.clock().now());
    // A record that couldn't be built and one that couldn't be stored become the same Status, so
    // both are logged below and both return false.
    Status stored = record ? offlineStore_->save(scope, *record) : Status(record.error());
    if (!stored) {
        model_.addLog("warn", localizedText(model_.state().language,
                                            UserText::offlineNodeConfigurationNotSaved) +
                                  stored.error().localizedDescription);
        return false;
    }
    // The state is published only after the store has accepted the record. The user id is
    // remembered with it, so that offlineScope() can build the same key later when no profile is
    // loaded.
    model_.set(&AppState::offlineManifestCache, *record);
    model_.set(&AppState::usingOfflineManifest, false);
    model_.settings().set(offlineUserIDKey, boost::json::string(record->userID));
    return true;
}

// Replaces the published manifest and nodes with the cached ones, then lays the record's
// subscription fields over the current raw subscription. The ids are settled before anything is
// published, so the manifest and the node list built from it agree on them.
void SubscriptionArea::applyOfflineManifest(const OfflineManifestCacheRecord& record) {
    model_.set(&AppState::offlineManifestCache, record);
    model_.set(&AppState::usingOfflineManifest, true);
    boost::system::error_code ec;
    // With an error code, parse reports bad data instead of throwing. Data that doesn't parse or
    // isn't an object leaves the manifest empty, and an empty node list follows from that.
    const auto decoded = boost::json::parse(record.manifestData, ec);
    boost::json::object manifest;
    if (!ec && decoded.is_object()) manifest = decoded.as_object();
    // A copy saved before the manifest carried the list's made-up ids gets them here.
    settleManifestNodeIDs(manifest);
    model_.set(&AppState::manifest, manifest);
    const auto* listed = manifest.if_contains("nodes");
    boost::json::array nodes =
        listed && listed->is_array() ? listed->as_array() : boost::json::array{};
    // The array is wrapped under "nodes" so that cached nodes go through the same reader as a
    // service reply.
    model_.set(&AppState::nodes, nodesFromResponse(boost::json::object{{"nodes", nodes}}));

    auto subscription = model_.subscriptionRaw();
    const auto& cached = json::asObject(manifest.if_contains("subscription"));
    // Both import and creation rights are overwritten from the cached manifest in every case, as
    // is the plan level from the record. The text fields below replace the current value only when
    // the record has one, so an empty field can't erase a known status, plan name or date.
    subscription["allowImportOwnNodes"] = json::boolValue(
        json::firstPresent(cached, {"allowImportOwnNodes", "allow_import_own_nodes"}));
    subscription["allowCreatePrivateNodes"] = json::boolValue(
        json::firstPresent(cached, {"allowCreatePrivateNodes", "allow_create_private_nodes"}));
    if (!record.subscriptionStatus.empty()) subscription["status"] = record.subscriptionStatus;
    if (!record.planName.empty()) {
        subscription["planName"] = record.planName;
        subscription["plan_name"] = record.planName;
    }
    subscription["planLevel"] = record.planLevel;
    if (!record.subscriptionAccessMessage.empty()) {
        subscription["accessMessage"] = record.subscriptionAccessMessage;
    }
    if (!record.subscriptionExpiresAt.empty()) {
        subscription["endAt"] = record.subscriptionExpiresAt;
        subscription["expiresAt"] = record.subscriptionExpiresAt;
    }
    // The snapshot is applied last, once all overlaid fields are in place, so the area never works
    // from a half-merged subscription.
    applySubscriptionSnapshot(subscription);
    // The user's own nodes join the cached lists once their record is read.
    model_.ownNodes().mergeAfterOfflineManifest();
}

void SubscriptionArea::loadOfflineManifestCache() {
    // Without a usable record for this scope, the published state is left untouched.
    if (auto record = offlineStore_->load(offlineScope(), model_.clock().now())) {
        applyOfflineManifest(*record);
    }
}

// True means the cached manifest is now published and the caller may carry on with it. False means
// nothing was changed, either because the error isn't transient or because no record could be
// loaded, and the caller still has the error to handle.
bool SubscriptionArea::fallbackToOfflineManifest(const Error& error) {
    if (!OfflineAccessErrorPolicy::isTransient(error)) return false;
    auto record = offlineStore_->load(offlineScope(), model_.clock().now());
    if (!record) return false;
    applyOfflineManifest(*record);
    const auto& language = model_.state().language;
    model_.addLog("warn", localizedText(language, UserText::offlineUsingVerifiedConfigurationUntil,
                                        {{"date", record->offlineExpiresAt}}));
    return true;
}

// Naming a user clears only what is stored for that user and leaves the published state alone,
// since it may belong to another account. Without a user id, the published offline state is
// emptied too, even if an API base was given.
void SubscriptionArea::clearOfflineArtifacts(std::optional<std::string> userID,
                                             std::optional<std::string> apiBase) {
    const bool namedUser = userID.has_value();
    // The pending usage report is keyed by the profile's id alone, as the report cycle keys it.
    const std::string reportUser =
        userID ? *userID : std::to_string(model_.connection().runtimeSessionScope().userID);
    model_.telemetry().clearPendingUsageReport(apiBase ? *apiBase : model_.state().apiBase,
                                               reportUser);
    (void)offlineStore_->clear(offlineScope(std::move(userID), std::move(apiBase)));
    if (namedUser) return;
    clearOfflineState();
}

void SubscriptionArea::clearOfflineState() {
    model_.set(&AppState::offlineManifestCache, std::nullopt);
    model_.set(&AppState::usingOfflineManifest, false);
}

Task SubscriptionArea::handleOfflineAuthorizationFailure(Error failure) {
    co_await rejectOfflineAccess(std::move(failure), sessionScope());
}

// Does nothing when the scope no longer describes the current session, so a late rejection can't
// sign out the account that came after. The parameters are taken by value because they must
// survive the wait for the connection to stop.
Task SubscriptionArea::rejectOfflineAccess(Error error, UsageReportSessionScope scope) {
    const auto alive = alive_;
    auto current = [&] { return model_.signedIn() && sessionScope().matchesAccountSession(scope); };
    if (!current()) co_return;
    // Clearing comes before the first wait, while the state still names the rejected account;
    // offlineScope() reads that state, so after a wait it could select another account's record.
    clearOfflineArtifacts();
    if (model_.state().connected) co_await stopConnection();
    // Stopping the connection can take long enough for a sign-out or a new sign-in, so the session
    // is checked again before it is ended.
    if (!*alive || !current()) co_return;
    const auto& language = model_.state().language;
    const auto reason = localizedText(language, UserText::offlineAuthorizationInvalid);
    endSession(reason);
    model_.addLog("err", localizedText(language, UserText::offlineAccessRejected) +
                             error.localizedDescription);
}

void SubscriptionArea::endSession(const std::string& reason) {
    model_.account().terminateSession(reason);
}

}  // namespace tavrin
