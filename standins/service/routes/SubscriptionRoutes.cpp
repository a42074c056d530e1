/*
 * Reads an account's subscription and moves a queued plan into it. The handlers run inside
 * serveAccountRoute and keep no state of their own: they read the subscription from the account
 * data store, and activation writes its changes back there before answering.
 */
#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/parse.hpp>

namespace tavrin::standins::service {

namespace {

// nullopt marks a body that can't be parsed or isn't an object, which stays distinct from an empty
// object.
std::optional<boost::json::object> bodyObject(const StandinRequest& request) {
    boost::system::error_code ec;
    auto body = boost::json::parse(request.body, ec);
    if (ec || !body.is_object()) return std::nullopt;
    return std::move(body.as_object());
}

}  // namespace

// The subscription, its re-evaluation and the activation of a queued plan.
void registerSubscriptionRoutes(ServiceRouteTable& routes, ServiceState& state) {
    const AccountRouteContext shared{&state.accounts, &state.accountData};
    auto current = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            return envelopeSuccess(shared.data->subscription(caller.userID));
        });
    };
    routes.api("GET", "/me/subscription", current);

    // Returns the same stored subscription as the GET route, but nested under "subscription"
    // instead of being the data itself.
    auto reevaluate = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            return envelopeSuccess(
                boost::json::object{{"subscription", shared.data->subscription(caller.userID)}});
        });
    };
    routes.api("POST", "/client/subscription/refresh", reevaluate);

    auto activateQueued = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            const auto body = bodyObject(request.http);
            // Without a readable body the queue id is 0, which is searched for like any other id.
            const auto queueID =
                body ? static_cast<std::int64_t>(json::number(body->if_contains("queue_id"))) : 0;
            auto subscription = shared.data->subscription(caller.userID);
            // A copy of the queue: erasing from it changes nothing in the store until
            // updateSubscription writes it back.
            auto queued = json::asArray(subscription.if_contains("queuedPlans"));
            for (auto it = queued.begin(); it != queued.end(); ++it) {
                const auto plan = json::asObject(&*it);
                if (static_cast<std::int64_t>(json::number(plan.if_contains("id"))) != queueID) {
                    continue;
                }
                const auto name = json::text(plan.if_contains("planName"));
                // Erasing invalidates the iterator, which is fine because this branch returns
                // without another loop step.
                queued.erase(it);
                // With queued ids 5 and 8 and queue_id 8, plan 8 gives its name to the
                // subscription, usage restarts at 0 and the queue written back holds just 5.
                boost::json::object changes{{"planName", name},
                                            {"status", "active"},
                                            {"usedBytes", 0},
                                            {"queuedPlans", queued}};
                shared.data->updateSubscription(caller.userID, changes);
                // The subscription is read again so that the answer shows what the store now
                // holds. plan_name gets two spaces on both sides, unlike the planName stored
                // above.
                return envelopeSuccess(
                    boost::json::object{{"subscription", shared.data->subscription(caller.userID)},
                                        {"plan_name", "  " + name + "  "}});
            }
            return envelopeFailure(404, "QUEUE_NOT_FOUND", "Queued plan not found");
        });
    };
    routes.api("POST", "/me/subscription/activate-queued", activateQueued);
}

}  // namespace tavrin::standins::service
