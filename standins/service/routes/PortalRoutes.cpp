/*
 * Serves two public feeds from the account data store, each wrapped in the feed switch looked up
 * by the request's API path.
 */
#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"

namespace tavrin::standins::service {

// Public content: the homepage announcement and the ticker, answered with or without a token.
void registerPortalRoutes(ServiceRouteTable& routes, ServiceState& state) {
    AccountDataStore* data = &state.accountData;
    // No serveAccountRoute here, so there is no caller and the content can't depend on one. The
    // success envelope is built before withSwitch runs, whatever the switch then does.
    auto portal = [data](const ServiceRequest& request) {
        return withSwitch(
            data->feedSwitch(apiPath(request.http), false),
            envelopeSuccess(boost::json::object{{"announcement", data->announcement()}}));
    };
    routes.api("GET", "/portal-content", portal);

    auto ticker = [data](const ServiceRequest& request) {
        return withSwitch(data->feedSwitch(apiPath(request.http), false),
                          envelopeSuccess(data->ticker()));
    };
    routes.api("GET", "/ticker-messages/active", ticker);
}

}  // namespace tavrin::standins::service
