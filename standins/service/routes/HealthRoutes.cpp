#include "standins/service/ServiceRoutes.hpp"

namespace tavrin::standins::service {

// The health check every API host answers; the client reads only the status.
void registerHealthRoutes(ServiceRouteTable& routes, ServiceState&) {
    auto health = [](const ServiceRequest&) {
        return StandinResponse::json(200, R"({"status":"ok"})");
    };
    routes.add(HostRole::api, "GET", "/health", health);
}

}  // namespace tavrin::standins::service
