#include "TAVRINMac/model/areas/RoutingArea.hpp"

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

}  // namespace tavrin
