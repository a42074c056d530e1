#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"

namespace tavrin::standins::service {

// Public content: the homepage announcement and the ticker, answered with or without a token.
void registerPortalRoutes(ServiceRouteTable& routes, ServiceState& state) {
    AccountDataStore* data = &state.accountData;
    auto portal = [data](const ServiceRequest& request) {
        const auto feedSwitch = data->feedSwitch(apiPath(request.http), false);
        auto answer =
            feedSwitch.failStatus != 0
                ? envelopeFailure(feedSwitch.failStatus, feedSwitch.failCode,
                                  feedSwitch.failMessage)
                : envelopeSuccess(boost::json::object{{"announcement", data->announcement()}});
        answer.delay = feedSwitch.delay;
        answer.closeWithoutAnswer = feedSwitch.dropConnection;
        return answer;
    };
    routes.api("GET", "/portal-content", portal);

    auto ticker = [data](const ServiceRequest& request) {
        const auto feedSwitch = data->feedSwitch(apiPath(request.http), false);
        auto answer = feedSwitch.failStatus != 0
                          ? envelopeFailure(feedSwitch.failStatus, feedSwitch.failCode,
                                            feedSwitch.failMessage)
                          : envelopeSuccess(data->ticker());
        answer.delay = feedSwitch.delay;
        answer.closeWithoutAnswer = feedSwitch.dropConnection;
        return answer;
    };
    routes.api("GET", "/ticker-messages/active", ticker);
}

}  // namespace tavrin::standins::service
