#include "TAVRINMac/model/areas/RoutingArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"

#include <utility>

namespace tavrin {

Task RoutingArea::updateRoutingDefault(AccountRoutingAction) {
    notAvailable();
    co_return;
}

Task RoutingArea::normalizeRoutingDomain(std::string) {
    notAvailable();
    co_return;
}

Task RoutingArea::upsertRoutingRule(std::string, AccountRoutingAction) {
    notAvailable();
    co_return;
}

Task RoutingArea::moveRoutingRule(std::int64_t, AccountRoutingAction) {
    notAvailable();
    co_return;
}

Task RoutingArea::deleteRoutingRule(std::int64_t) {
    notAvailable();
    co_return;
}

void RoutingArea::refreshApplicationCatalog() {
    notAvailable();
}

Task RoutingArea::chooseApplicationForRouting() {
    notAvailable();
    co_return;
}

Task RoutingArea::addApplicationRoutingRule(std::string, std::string, std::string,
                                            ApplicationRoutingAction) {
    notAvailable();
    co_return;
}

Task RoutingArea::moveApplicationRoutingRule(std::string, ApplicationRoutingAction) {
    notAvailable();
    co_return;
}

Task RoutingArea::deleteApplicationRoutingRule(std::string) {
    notAvailable();
    co_return;
}

std::string RoutingArea::iconDataURL(const std::string&) {
    return {};
}

// Silent: it runs on a timer, and no routing state is kept yet that could be stale.
Task RoutingArea::pollRoutingRevision() {
    co_return;
}

void RoutingArea::advanceRoutingScope(bool) {
    ++routingEpoch;
    model_.set(&AppState::routingPreview, boost::json::object{});
    model_.set(&AppState::connectionLogs, boost::json::array{});
    model_.set(&AppState::debugLogs, boost::json::array{});
    // No routing has been cached yet, so a loaded scope shows the empty snapshot as well.
    const AccountRoutingSnapshot snapshot = AccountRoutingSnapshot::empty();
    routingHighestSeenRevision = snapshot.revision;
    model_.set(&AppState::routing, snapshot);
    model_.set(&AppState::routingSyncState, std::string("offline-cache"));
}

std::vector<ApplicationRoutingRule> RoutingArea::loadApplicationRoutingRules() {
    // Rules stored by another build cannot be read here yet; none are written here.
    if (model_.settings().contains(applicationRoutingRulesKey)) notAvailable();
    return {};
}

}  // namespace tavrin
