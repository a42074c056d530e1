#include "TAVRINMac/model/areas/GuestArea.hpp"

#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"

#include <utility>

namespace tavrin {

void GuestArea::noteGuestLoginEntry(std::string) {
    notAvailable();
}

void GuestArea::noteGuestRegistrationStarted(std::string) {
    notAvailable();
}

// Runs in the start-up session refresh, unasked: nothing to say until it exists.
Task GuestArea::bootstrapGuestAccess() {
    co_return;
}

Task GuestArea::refreshGuestAccess() {
    notAvailable();
    co_return;
}

void GuestArea::applyGuestAuthorization(GuestAuthorization authorization) {
    model_.set(&AppState::guestAccess, std::move(authorization));
    model_.routing().showGuestRouting();
}

Result<std::optional<boost::json::object>> GuestArea::authenticationProof() {
    notAvailable();
    return std::optional<boost::json::object>();
}

}  // namespace tavrin
