#include "TAVRINMac/model/areas/SubscriptionArea.hpp"

#include <cmath>
#include <utility>

namespace tavrin {

std::optional<ShareLinkLimitInput> ShareLinkLimitInput::make(double durationMinutes,
                                                             std::string preferredDurationUnit,
                                                             double trafficBytes,
                                                             std::string preferredTrafficUnit) {
    const auto usable = [](double value) { return std::isfinite(value) && value > 0; };
    if (!usable(durationMinutes) && !usable(trafficBytes)) return std::nullopt;
    return ShareLinkLimitInput{
        usable(durationMinutes) ? durationMinutes : 0, std::move(preferredDurationUnit),
        usable(trafficBytes) ? trafficBytes : 0, std::move(preferredTrafficUnit)};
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
