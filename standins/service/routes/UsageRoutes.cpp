#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/ServiceRoutes.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"
#include "standins/service/usage/UsageReportBook.hpp"

namespace tavrin::standins::service {

// The usage reports and the live traffic they add up to. The feed switches of
// "/client/usage/report" (401, an authorization rejection, 5xx, delay, drop) apply as to any
// account feed; a failing switch counts nothing.
void registerUsageRoutes(ServiceRouteTable& routes, ServiceState& state) {
    const AccountRouteContext shared{&state.accounts, &state.accountData};
    UsageReportBook* book = state.usage;
    if (!book) return;
    auto report = [shared, book](const ServiceRequest& request) {
        bool drop = false;
        auto answer = serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            std::optional<boost::json::object> subscription;
            if (book->answerWithSubscription())
                subscription = shared.data->subscription(caller.userID);
            auto accepted = book->record(
                caller.userID, request.http.body, request.http.header("X-Usage-Retry-Token"),
                request.http.header("Authorization").value_or(""), subscription);
            if (!accepted) return envelopeFailure(400, "BAD_REQUEST", "Not a usage report");
            drop = book->countThenDrop();
            return envelopeSuccess(std::move(*accepted));
        });
        if (drop) answer.closeWithoutAnswer = true;
        return answer;
    };
    routes.api("POST", "/client/usage/report", report);
    auto live = [shared, book](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            const auto totals = book->totals(caller.userID);
            return envelopeSuccess(boost::json::object{{"uploadBytes", totals.uploadBytes},
                                                       {"downloadBytes", totals.downloadBytes}});
        });
    };
    routes.api("GET", "/client/live-traffic", live);
    // Connection ratings: recorded as sent (a 401 switch as for any account feed).
    auto feedback = [shared, book](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            book->recordFeedback(caller.userID, request.http.body);
            return envelopeSuccess(boost::json::object{{"received", true}});
        });
    };
    routes.api("POST", "/client/feedback", feedback);
    // Activation milestones: no account needed (the first launch has none); recorded as sent.
    auto activation = [book](const ServiceRequest& request) {
        book->recordActivation({request.http.body, request.http.header("Authorization")});
        const auto [status, hang] = book->activationAnswer();
        StandinResponse answer = StandinResponse::json(status, status == 204 ? "" : "{}");
        if (hang) answer.delay = std::chrono::seconds(5);
        return answer;
    };
    routes.api("POST", "/downloads/activation", activation);
}

}  // namespace tavrin::standins::service
