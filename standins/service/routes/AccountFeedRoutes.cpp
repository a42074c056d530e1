/*
 * Registers the signed-in account's read feeds, its device list and the device rename, then the
 * further route groups that belong with them. An account request passes through serveAccountRoute,
 * which finds the feed's switch, resolves the bearer token to a user and calls the route's own
 * lambda once those checks pass. withSwitch puts the delay, failure or dropped connection set for
 * that feed on the answer. Handlers keep pointers into the ServiceState they were registered with,
 * so it has to outlive the route table.
 */
#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"
#include "standins/service/accounts/AccountStore.hpp"
#include "standins/service/shop/ShopBook.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/parse.hpp>

namespace tavrin::standins::service {

namespace {

constexpr std::string_view apiBasePath = "/api/v1";

}  // namespace

// A failure status replaces the given answer whole, so callers may pass an empty response when one
// is set. The delay and the dropped connection are applied last and therefore hold for failures
// too.
StandinResponse withSwitch(const AccountDataStore::FeedSwitch& feedSwitch, StandinResponse answer) {
    if (feedSwitch.failStatus != 0) {
        answer =
            envelopeFailure(feedSwitch.failStatus, feedSwitch.failCode, feedSwitch.failMessage);
    }
    answer.delay = feedSwitch.delay;
    answer.closeWithoutAnswer = feedSwitch.dropConnection;
    return answer;
}

// Gives the path in the short form the feeds are named by: "/api/v1/me/wallet" becomes
// "/me/wallet", and a path without the base stays as it is. The view points into the request, so
// it must not outlive it.
std::string_view apiPath(const StandinRequest& request) {
    std::string_view path = request.path;
    if (path.starts_with(apiBasePath)) path.remove_prefix(apiBasePath.size());
    return path;
}

StandinResponse serveAccountRoute(
    const AccountRouteContext& context, const ServiceRequest& request,
    const std::function<StandinResponse(const AccountCaller&)>& answer) {
    // Looked up before the token is checked, so that the 401 and 403 below are delayed, dropped or
    // replaced like a normal answer.
    const auto feedSwitch = context.data->feedSwitch(apiPath(request.http), true);
    const auto token = bearerToken(request.http);
    const auto userID = token ? context.accounts->userForAccessToken(*token) : std::nullopt;
    if (!userID) {
        return withSwitch(feedSwitch, envelopeFailure(401, "AUTH_TOKEN_INVALID",
                                                      "Login expired. Please sign in again."));
    }
    const auto user = context.accounts->user(*userID);
    // As the service does, a disabled account reads nothing of its own.
    if (user && user->disabled) {
        return withSwitch(feedSwitch,
                          envelopeFailure(403, "AUTH_ACCOUNT_DISABLED", "Account disabled"));
    }
    // A failing feed changes nothing: the answer is not even made.
    if (feedSwitch.failStatus != 0) return withSwitch(feedSwitch, StandinResponse{});
    // A token may resolve to an ID whose user record is not found; the route then still runs, with
    // an empty email.
    return withSwitch(feedSwitch, answer(AccountCaller{*userID, user ? user->email : ""}));
}

// The read-only feeds of the account data refresh, and the device-name update.
void registerAccountFeedRoutes(ServiceRouteTable& routes, ServiceState& state) {
    const AccountRouteContext shared{&state.accounts, &state.accountData};
    for (const char* path : {"/client/dashboard", "/client/manifest", "/client/nodes",
                             "/shop/plans", "/me/profile", "/me/subscription/eligibility",
                             "/me/messages", "/me/wallet", "/me/invite", "/me/settings"}) {
        const std::string feed = path;
        // Copied once at registration, so a shop put into the state later is not seen here. It may
        // be null, in which case the wallet document keeps its own balance.
        ShopBook* shop = state.shop;
        auto handler = [shared, feed, shop](const ServiceRequest& request) {
            // The plans on sale are public; the rest belongs to the caller's account.
            if (feed == "/shop/plans" && !bearerToken(request.http)) {
                // This branch bypasses serveAccountRoute and so has to apply the switch itself. A
                // request for the plans that does carry a token takes the account path, where a
                // bad token gets 401.
                auto feedSwitch = shared.data->feedSwitch(feed, true);
                return withSwitch(feedSwitch,
                                  feedSwitch.failStatus != 0
                                      ? StandinResponse{}
                                      : envelopeSuccess(shared.data->document("", "", feed)));
            }
            // Capturing by reference is sound because serveAccountRoute calls the lambda before it
            // returns.
            return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
                if (feed == "/client/nodes") {
                    // When the store gives no page for this query, the request falls through to
                    // the plain document below.
                    if (auto page = shared.data->nodePage(caller.userID, request.http.query)) {
                        return envelopeSuccess(std::move(*page));
                    }
                }
                auto document = shared.data->document(caller.userID, caller.email, feed);
                // The balance is the shop's, which wallet settlements spend, unless a test set
                // the wallet document itself.
                if (feed == "/me/wallet" && shop &&
                    !shared.data->explicitDocument(caller.userID, feed)) {
                    document["balanceCents"] = shop->walletBalance(caller.userID);
                }
                return envelopeSuccess(std::move(document));
            });
        };
        routes.api("GET", feed, handler);
    }
    // The device list: the account's live sessions, unless a test set the list itself.
    auto listDevices = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            // A list set by a test wins over the sessions, and the rename below makes the same
            // choice.
            if (auto set = shared.data->explicitDocument(caller.userID, "/me/sessions")) {
                return envelopeSuccess(std::move(*set));
            }
            // serveAccountRoute has already found a token here, so the empty fallback just
            // satisfies the type. The store can still refuse the token, and its status and code
            // are passed on.
            auto listed = shared.accounts->sessions(bearerToken(request.http).value_or(""));
            if (const auto* refused = std::get_if<AccountStore::Failure>(&listed)) {
                return envelopeFailure(refused->status, refused->code, refused->message);
            }
            boost::json::array items;
            for (const auto& info : std::get<std::vector<AccountStore::SessionInfo>>(listed)) {
                items.push_back(boost::json::object{{"id", info.id},
                                                    {"device_id", info.deviceID},
                                                    {"device_name", info.deviceName},
                                                    {"is_current", info.current}});
            }
            return envelopeSuccess(boost::json::object{{"items", std::move(items)}});
        });
    };
    routes.api("GET", "/me/sessions", listDevices);
    auto renameDevice = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            boost::system::error_code ec;
            const auto body = boost::json::parse(request.http.body, ec);
            // Unparsable JSON and JSON that is not an object both get 400; an object whose device
            // ID comes out empty gets 422. The name is not checked.
            if (ec || !body.is_object()) return envelopeFailure(400, "BAD_REQUEST", "Bad body");
            const auto& object = body.as_object();
            const auto deviceID = json::text(object.if_contains("device_id"));
            if (deviceID.empty()) return envelopeFailure(422, "DEVICE_REQUIRED", "device_id");
            const auto name = json::text(object.if_contains("device_name"));
            // The rename must go to the source the list is read from, or the next GET would still
            // show the old name.
            if (shared.data->explicitDocument(caller.userID, "/me/sessions")) {
                shared.data->renameDevice(caller.userID, deviceID, name);
            } else {
                (void)shared.accounts->renameDevice(bearerToken(request.http).value_or(""),
                                                    deviceID, name);
            }
            return envelopeSuccess(boost::json::object{{"updated", true}});
        });
    };
    routes.api("PUT", "/me/sessions", renameDevice);
    // These groups come along with this call, so whoever registers the account feeds must not
    // register them again.
    registerSubscriptionRoutes(routes, state);
    registerShareLinkRoutes(routes, state);
    registerPortalRoutes(routes, state);
    registerMessagesRoutes(routes, state);
}

}  // namespace tavrin::standins::service
