#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/account/ShareLinkLimitInput.hpp"
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

// Account data, the subscription and its share links.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class SubscriptionArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    // The full account data refresh; does nothing when signed out.
    virtual Task refreshAll(bool silent, bool reportFailure);
    // The account operations' runner hands over here an authorization failure of an operation
    // that clears offline access on one (the runtime session scope is the current one).
    virtual Task handleOfflineAuthorizationFailure(Error failure);
    // Applies the usable offline record when `failure` is transient; whether it did.
    virtual bool fallbackToOfflineManifest(const Error& failure);
    // Ends the account's plan payment flow: no operation in flight may lower the busy flag any
    // more, and the flag goes down.
    virtual void clearPendingPlanPayment();
    // Forgets the offline record and outbox entry of the current account and the offline state.
    virtual void clearOfflineArtifacts();
    // Publishes the stored offline record of the signed-in account, if usable.
    virtual void loadOfflineManifestCache();
    virtual Task refreshAuthConfig(bool silent);
    // Starts (or restarts) the ticker message refresh loop.
    virtual void startTickerRefresh();
    virtual Task refreshHomepageAnnouncement();
    virtual Task refreshSubscriptionAndAll(bool silent);
    virtual Task refreshAvailableData(bool silent);
    virtual Task refreshPlans(bool silent);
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
};

}  // namespace tavrin
