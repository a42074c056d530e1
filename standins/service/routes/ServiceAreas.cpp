/*
 * Registers the service's areas on one route table over one shared state. Calls run in order,
 * which matters where paths overlap, because a route added later is found first.
 */
#include "standins/service/ServiceRoutes.hpp"

namespace tavrin::standins::service {

void registerServiceAreas(ServiceRouteTable& routes, ServiceState& state) {
    registerHealthRoutes(routes, state);
    registerEndpointRoutes(routes, state);
    registerAuthRoutes(routes, state);
    registerAccountFeedRoutes(routes, state);
    registerRoutingRoutes(routes, state);
    registerShopRoutes(routes, state);
    registerGuestRoutes(routes, state);
    registerReleaseRoutes(routes, state);
    registerEchoRoutes(routes, state);
    registerUsageRoutes(routes, state);
}

}  // namespace tavrin::standins::service
