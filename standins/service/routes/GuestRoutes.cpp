/*
 * Hands the two guest-access POST requests straight to the guest store, whose return value is the
 * whole answer; no account route or envelope is put around it here.
 */
#include "standins/service/ServiceRoutes.hpp"
#include "standins/service/guest/GuestAccessStore.hpp"

namespace tavrin::standins::service {

void registerGuestRoutes(ServiceRouteTable& routes, ServiceState& state) {
    GuestAccessStore* guest = &state.guest;
    routes.api("POST", "/guest-access/authorize",
               [guest](const ServiceRequest& r) { return guest->authorize(r.http); });
    routes.api("POST", "/guest-access/events",
               [guest](const ServiceRequest& r) { return guest->event(r.http); });
}

}  // namespace tavrin::standins::service
