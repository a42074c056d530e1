#include "standins/service/ServiceRoutes.hpp"
#include "standins/service/releases/ReleaseFeed.hpp"

namespace tavrin::standins::service {

// The release check lives under the API root "/api" (not "/api/v1"); the packages on the
// release host.
void registerReleaseRoutes(ServiceRouteTable& routes, ServiceState& state) {
    ReleaseFeed* feed = state.releases;
    if (!feed) return;
    routes.add(HostRole::api, "GET", "/api/releases/check-update",
               [feed](const ServiceRequest& request) { return feed->check(request.http); });
    routes.add(HostRole::release, "GET", "/*", [feed](const ServiceRequest& request) {
        return feed->package(request.http, request.host);
    });
}

}  // namespace tavrin::standins::service
