#pragma once
#include "TAVRINMac/account/AccountOperationRunner.hpp"
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/account/OfflineManifestCacheRecord.hpp"
#include "TAVRINMacRoutingCore/account/ShareLinkLimitInput.hpp"
#include "TAVRINMacRoutingCore/account/SubscriptionAccessPolicy.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/connection/UsageReportSessionScope.hpp"
#include "TAVRINMacRoutingCore/model/PlanItem.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/payments/PendingPlanPaymentRecord.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

class OfflineManifestCacheStore;
class SharedTaskState;

// Account data, the subscription and its share links, the offline manifest, plans, the
// homepage announcement and the ticker loop.
class SubscriptionArea : public FeatureArea {
public:
    explicit SubscriptionArea(AppModel& model);
    ~SubscriptionArea() override;

    // Page acts and lifecycle.
    virtual Task refreshHomepageAnnouncement();
    virtual void startTickerRefresh();
    virtual Task refreshSubscriptionAndAll(bool silent);
    virtual Task refreshAvailableData(bool silent);
    virtual Task refreshPlans(bool silent);
    virtual Task refreshAuthConfig(bool silent);
    // `scope` is "devices", "invite" or "sharing".
    virtual Task refreshAccountCard(std::string scope);
    virtual Task activateQueuedSubscription(std::int64_t queueID, std::string planName);
    virtual Task createSubscriptionLink(std::string remark,
                                        std::optional<ShareLinkLimitInput> limits);
    virtual Task updateSubscriptionLink(std::int64_t id, std::string remark, std::string endAt,
                                        bool timeChanged, bool trafficChanged, double trafficBytes,
                                        std::string trafficUnit);
    // `action` is "enable", "disable" or "regenerate".
    virtual Task setSubscriptionLink(std::int64_t id, std::string action);
    virtual Task deleteSubscriptionLink(std::int64_t id);
    virtual void copySubscriptionLink(std::int64_t id);
    virtual void showSubscriptionLinkQR(std::int64_t id);

    // The parallel refresh of every account feed; sign-in and the payment flows end with it.
    virtual Task refreshAll(bool silent, bool reportFailure);
    // The periodic subscription synchronisation: one request in flight per session.
    virtual Task synchronizeSubscription();

    // The sessions document back, with this device's name pushed to the service once per
    // session when it differs.
    boost::asio::awaitable<boost::json::object> synchronizeCurrentDeviceName(
        boost::json::object sessions, std::optional<UsageReportSessionScope> scope);

    // The subscription and its access.
    void applySubscriptionSnapshot(const boost::json::object& snapshot);
    SubscriptionAccessState currentAccessState() const;
    Task enforceSubscriptionAccess(SubscriptionAccessState previous,
                                   std::optional<UsageReportSessionScope> scope);
    std::string subscriptionAccessTitle(const SubscriptionAccessState& state) const;
    void showSubscriptionAccessToast(const SubscriptionAccessState& state);
    PlanPaymentScope paymentScope() const;
    // The same with the user id of `profile` (a profile not yet published).
    PlanPaymentScope paymentScope(const boost::json::object& profile) const;
    // Throws CancellationError unless the scope and generation still describe the session.
    void requireCurrentPlanPayment(const PlanPaymentScope& scope, std::uint64_t generation) const;

    // The offline manifest.
    OfflineAccessScope offlineScope(std::optional<std::string> userID = std::nullopt,
                                    std::optional<std::string> apiBase = std::nullopt) const;
    bool saveOfflineManifestCache(const boost::json::object& manifest,
                                  std::optional<boost::json::object> subscriptionSnapshot);
    void applyOfflineManifest(const OfflineManifestCacheRecord& record);
    virtual void loadOfflineManifestCache();
    virtual bool fallbackToOfflineManifest(const Error& error);
    void clearOfflineArtifacts(std::optional<std::string> userID = std::nullopt,
                               std::optional<std::string> apiBase = std::nullopt);
    // Forgets the offline manifest in the published state only (the stored copy stays).
    void clearOfflineState();
    // The account's documents, node list, inbox count and offline state emptied when a session
    // ends or another account signs in.
    void clearAccountDocuments();
    // The account runner's road for an authorization failure: the current session's scope.
    virtual Task handleOfflineAuthorizationFailure(Error failure);
    // Ends the session after the service rejected the account, while `scope` still describes
    // the current session; the offline artifacts are cleared either way.
    Task rejectOfflineAccess(Error error, UsageReportSessionScope scope);
    OfflineManifestCacheStore& offlineManifestStore() { return *offlineStore_; }

    // What the sign-out forgets of this area: the device-name check, the card guard and the
    // share-link QR card.
    void forgetSession();

    // Ends the account's plan payment flow: no operation in flight may lower the busy flag any
    // more, and the flag goes down.
    virtual void clearPendingPlanPayment();

    // The current session as a flow captures it.
    UsageReportSessionScope sessionScope() const;
    // A client for the current base, token, device and language.
    APIClient api() const;

    // Refreshes currently running; the node-failure refresh waits for none.
    std::int64_t accountRefreshDepth = 0;
    // This device's name has been checked against the service in this session.
    bool deviceNameSyncAttempted = false;

    // The plans of a plan-list reply ("plans", else "items"), in the reply's order.
    static std::vector<PlanItem> planItems(const boost::json::object& reply);

    // The identity under which a dismissed announcement is remembered: SHA-256, lower-case hex.
    static std::string announcementIdentity(std::string_view text);

    static constexpr const char* homepageDismissedKey = "tavrin.homepage.dismissed";
    static constexpr const char* offlineUserIDKey = "tavrin.offline.user_id";
    static constexpr std::chrono::seconds tickerInterval{600};

    // The account's user id: the profile's, else the last one the offline access kept.
    std::string offlineUserID() const { return userIDText(); }

    // A fresh manifest and node list before a connection (the connect road's).
    virtual boost::asio::awaitable<Status> refreshManifestForConnection();

protected:
    // Neighbours of other subsystems, in the least form these operations need.
    virtual boost::asio::awaitable<Result<boost::json::object>> fetchAllClientNodes(
        const APIClient& client);
    virtual std::vector<ProxyNode> nodesFromResponse(const boost::json::object& response) const;
    virtual Task reconcileOwnNodeEntitlement(boost::json::object manifest,
                                             std::vector<ProxyNode> nodes);
    virtual Task stopConnection();

private:
    struct SyncFlight;
    struct FeedResult {
        std::optional<boost::json::object> document;
        std::optional<Error> error;
    };

    boost::asio::awaitable<Status> refreshAllOperation(std::uint64_t generation,
                                                       PlanPaymentScope scope,
                                                       SubscriptionAccessState previous);
    boost::asio::awaitable<Status> synchronizationBody(std::uint64_t generation,
                                                       PlanPaymentScope scope);
    boost::asio::awaitable<Status> planListWork();
    // The plans, purchase options and payment methods of a plan-list reply.
    void applyPlanList(const boost::json::object& reply);
    boost::asio::awaitable<Status> reloadLinks(std::uint64_t generation);
    // One change of the share links, then the list again and the toast `done` words.
    boost::asio::awaitable<Status> changeLinks(std::string path, std::string method,
                                               std::optional<boost::json::object> body,
                                               std::uint64_t generation,
                                               std::function<std::string()> done);
    boost::asio::awaitable<Result<boost::json::object>> freshAuthRequest(
        std::string path, std::string method, std::optional<boost::json::object> body,
        std::uint64_t generation);
    void endSession(const std::string& reason);
    std::string language() const;
    std::string userIDText() const;
    std::vector<boost::json::object> subscriptionLinkItems() const;
    std::optional<boost::json::object> linkByID(std::int64_t id) const;
    // The link and its address, or none (an unknown link; one without an address is logged).
    std::optional<std::pair<boost::json::object, std::string>> linkWithURL(std::int64_t id) const;
    std::int64_t subscriptionLinkLimit() const;
    std::int64_t subscriptionLinkCount() const;

    std::unique_ptr<OfflineManifestCacheStore> offlineStore_;
    bool homepageLoading_ = false;
    std::optional<CancellationHandle> tickerRefreshTask_;
    std::shared_ptr<SyncFlight> subscriptionSync_;
    std::optional<std::uint64_t> subscriptionSyncGeneration_;
    std::optional<std::uint64_t> subscriptionNodesRefreshGeneration_;
    // The card refresh that holds the guard; released only by that same refresh.
    std::uint64_t accountCardTicket_ = 0;
    std::optional<std::uint64_t> accountCardHolder_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin
