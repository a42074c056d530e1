#pragma once
// A guest area that holds whatever authorization a test hands it: it publishes it with the
// guest-local routing and asks the service for nothing (no start-up authorization, no refresh,
// no timers), so a test of another area can be a guest over its own node list.
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/GuestArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"

namespace tavrin::testing {

class HeldGuestArea : public GuestArea {
public:
    using GuestArea::GuestArea;
    Task bootstrapGuestAccess() override { co_return; }
    Task refreshGuestAccess() override { co_return; }
    void applyGuestAuthorization(GuestAuthorization authorization) override {
        model_.set(&AppState::guestAccess, std::move(authorization));
        model_.routing().showGuestRouting();
    }
};

}  // namespace tavrin::testing
