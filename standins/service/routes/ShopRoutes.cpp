/*
 * Serves quotes, orders and redemption from one ShopBook. Handlers go through serve, which runs
 * inside serveAccountRoute to get the caller, parses the body, asks the book for a switch under a
 * route name, and then either fails with that switch or calls the handler's own step. Delays and
 * dropped connections are put on the finished response afterwards.
 */
#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/accounts/AccountStore.hpp"
#include "standins/service/shop/ShopBook.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/parse.hpp>

#include <charconv>

namespace tavrin::standins::service {

namespace {

// 200 is the sole success status: with any other, the data is left out and the answer carries the
// book's code and message.
StandinResponse answered(const ShopBook::Answer& answer) {
    if (answer.status != 200) return envelopeFailure(answer.status, answer.apiCode, answer.message);
    return envelopeSuccess(answer.data);
}

// The order id of "/shop/orders/<id>[/<action>]"; 0 when it is not a decimal number.
std::int64_t orderIDOf(std::string_view path, std::string& action) {
    // "/shop/orders/17/pay" gives 17 with action "pay"; "/shop/orders/17" gives 17 with an empty
    // action, since substr up to npos keeps the whole rest.
    constexpr std::string_view prefix = "/shop/orders/";
    if (!path.starts_with(prefix)) return 0;
    path.remove_prefix(prefix.size());
    const auto slash = path.find('/');
    const auto digits = path.substr(0, slash);
    // Set before the number is checked, so "/shop/orders/x/pay" returns 0 but still reports "pay",
    // and the caller can look up that route's switch.
    action = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return id;
}

}  // namespace

void registerShopRoutes(ServiceRouteTable& routes, ServiceState& state) {
    const AccountRouteContext shared{&state.accounts, &state.accountData};
    ShopBook* book = state.shop;
    // The account's route with the shop's own switch around it.
    auto serve = [shared, book](const ServiceRequest& request, const std::string& route,
                                const std::function<StandinResponse(
                                    const AccountCaller&, const boost::json::object&)>& answer) {
        // Declared outside the callback because it is needed again once the response exists. It
        // stays empty if the callback never gets to takeSwitch, for example after a bad body.
        std::optional<ShopBook::RouteSwitch> routeSwitch;
        auto response = serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            boost::json::object body;
            // An empty body is valid and leaves an empty object, which the GET routes rely on; a
            // body that is present must be a JSON object.
            if (!request.http.body.empty()) {
                boost::system::error_code ec;
                auto parsed = boost::json::parse(request.http.body, ec);
                if (ec || !parsed.is_object())
                    return envelopeFailure(400, "BAD_REQUEST", "Bad body");
                body = std::move(parsed.as_object());
            }
            routeSwitch = book->takeSwitch(route);
            // A switch with status 0 doesn't replace the answer: the real step runs, and the
            // switch's delay and drop are still applied below.
            if (routeSwitch && routeSwitch->status != 0) {
                return envelopeFailure(routeSwitch->status, routeSwitch->apiCode,
                                       routeSwitch->message);
            }
            return answer(caller, body);
        });
        // After the account route's own switch, which sets the delay of every answer.
        if (routeSwitch) {
            // Added, not assigned: 2 seconds from the account route and 3 from this switch make 5.
            response.delay += routeSwitch->delay;
            if (routeSwitch->dropConnection) response.closeWithoutAnswer = true;
        }
        return response;
    };

    routes.api("POST", "/shop/quote", [serve, shared, book](const ServiceRequest& request) {
        // A held answer: a later request's quote reaches the client first.
        const auto delay = book->takeQuoteDelay();
        // The delay was taken before serve runs, so a request that serve refuses for its body has
        // taken one too. It is added below to whatever delay serve has set.
        auto response = serve(
            request, "quote", [&](const AccountCaller& caller, const boost::json::object& body) {
                // The plans come from the account data store, not from the book, so a quote
                // follows the plans document held there.
                return answered(
                    book->quote(caller.userID, shared.data->document("", "", "/shop/plans"), body));
            });
        response.delay += delay;
        return response;
    });
    routes.api("POST", "/shop/orders", [serve, book](const ServiceRequest& request) {
        return serve(request, "orders",
                     [&](const AccountCaller& caller, const boost::json::object& body) {
                         return answered(book->createOrder(caller.userID, body));
                     });
    });
    // One handler for GET and POST on a single order; the method and the action after the id
    // together choose the step.
    auto byID = [serve, book](const ServiceRequest& request) {
        std::string action;
        // orderIDOf expects a path without the API root, so its 7 characters are cut:
        // "/api/v1/shop/orders/17" becomes "/shop/orders/17".
        const auto id =
            orderIDOf(request.http.path.substr(std::string_view("/api/v1").size()), action);
        // The switch name comes from the path: "status" for a bare order, otherwise the action
        // itself, known or not.
        const std::string route = action.empty() ? "status" : action;
        return serve(request, route,
                     [&](const AccountCaller& caller, const boost::json::object& body) {
                         // Checked inside the callback, after the switch, so a failing switch on
                         // "pay" answers even when the id is bad.
                         if (id < 1)
                             return envelopeFailure(404, "SHOP_ORDER_NOT_FOUND", "Order not found");
                         if (request.http.method == "GET" && action.empty()) {
                             return answered(book->orderStatus(caller.userID, id));
                         }
                         if (request.http.method == "POST" && action == "pay") {
                             return answered(book->pay(caller.userID, id, body));
                         }
                         if (request.http.method == "POST" && action == "cancel") {
                             return answered(book->cancel(caller.userID, id));
                         }
                         // Reached when method and action don't pair up, such as GET with "pay" or
                         // POST with no action.
                         return envelopeFailure(404, "NOT_FOUND", "No such shop route");
                     });
    };
    routes.api("GET", "/shop/orders/*", byID);
    routes.api("POST", "/shop/orders/*", byID);
    // Registered after the prefix route, so it is found first.
    routes.api("GET", "/shop/orders/pending", [serve, book](const ServiceRequest& request) {
        return serve(request, "pending",
                     [&](const AccountCaller& caller, const boost::json::object&) {
                         return envelopeSuccess(book->pendingOrder(caller.userID));
                     });
    });
    routes.api("GET", "/me/orders", [serve, book](const ServiceRequest& request) {
        return serve(request, "list", [&](const AccountCaller& caller, const boost::json::object&) {
            return envelopeSuccess(book->orderList(caller.userID));
        });
    });
    routes.api("POST", "/me/redeem", [serve, shared, book](const ServiceRequest& request) {
        return serve(
            request, "redeem", [&](const AccountCaller& caller, const boost::json::object& body) {
                // Kept in a local because its data is read before it becomes a response. The
                // account is updated whenever the book puts a subscription in the data; that
                // member must be an object, as as_object throws otherwise.
                auto answer = book->redeem(caller.userID, body);
                // The account's subscription follows, as the service's does.
                if (const auto* subscription = answer.data.if_contains("subscription")) {
                    shared.data->updateSubscription(caller.userID, subscription->as_object());
                }
                return answered(answer);
            });
    });
}

}  // namespace tavrin::standins::service
