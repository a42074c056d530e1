#include "standins/service/ServiceRoutes.hpp"
#include "standins/service/endpoints/EndpointListPublisher.hpp"

#include "standins/service/wire/ServiceWire.hpp"

namespace tavrin::standins::service {

// The signed endpoint list: from every API host with the client's country in a header, and
// from the static mirrors without one.
void registerEndpointRoutes(ServiceRouteTable& routes, ServiceState& state) {
    EndpointListPublisher* endpoints = &state.endpoints;
    auto fromHost = [endpoints](const ServiceRequest& request) {
        auto response = StandinResponse::json(200, endpoints->documentFor(request.host));
        if (const auto country = endpoints->country())
            response.headers.emplace_back(std::string(wire::countryHeader), *country);
        return response;
    };
    routes.api("GET", "/client/endpoints", fromHost);

    auto fromMirror = [endpoints](const ServiceRequest& request) {
        return StandinResponse::json(200, endpoints->documentFor(request.host));
    };
    for (const auto& path : state.mirrorPaths)
        routes.add(HostRole::mirror, "GET", path, fromMirror);
}

}  // namespace tavrin::standins::service
