#include "TAVRINMac/model/areas/SubscriptionArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"

#include <cmath>
#include <utility>

namespace tavrin {

Task SubscriptionArea::refreshAll(bool, bool) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::handleOfflineAuthorizationFailure(Error) {
    notAvailable();
    co_return;
}

bool SubscriptionArea::fallbackToOfflineManifest(const Error&) {
    notAvailable();
    return false;
}

void SubscriptionArea::clearPendingPlanPayment() {
    model_.accountRunner().loadingGate().invalidate();
    model_.set(&AppState::loading, false);
}

void SubscriptionArea::clearOfflineArtifacts() {
    model_.set(&AppState::offlineManifestCache, std::nullopt);
    model_.set(&AppState::usingOfflineManifest, false);
}

void SubscriptionArea::loadOfflineManifestCache() {
    notAvailable();
}

Task SubscriptionArea::refreshAuthConfig(bool) {
    notAvailable();
    co_return;
}

void SubscriptionArea::startTickerRefresh() {
    notAvailable();
}

Task SubscriptionArea::refreshHomepageAnnouncement() {
    notAvailable();
    co_return;
}

Task SubscriptionArea::refreshSubscriptionAndAll(bool) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::refreshAvailableData(bool) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::refreshPlans(bool) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::refreshAccountCard(std::string) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::activateQueuedSubscription(std::int64_t, std::string) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::createSubscriptionLink(std::string, std::optional<ShareLinkLimitInput>) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::updateSubscriptionLink(std::int64_t, std::string, std::string, bool, bool,
                                              double, std::string) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::setSubscriptionLink(std::int64_t, std::string) {
    notAvailable();
    co_return;
}

Task SubscriptionArea::deleteSubscriptionLink(std::int64_t) {
    notAvailable();
    co_return;
}

void SubscriptionArea::copySubscriptionLink(std::int64_t) {
    notAvailable();
}

void SubscriptionArea::showSubscriptionLinkQR(std::int64_t) {
    notAvailable();
}

}  // namespace tavrin
