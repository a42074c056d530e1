/*
 * Lists, creates, changes and deletes an account's share links. Each handler runs inside
 * serveAccountRoute, which supplies the caller, and works on that user's links in the account data
 * store. Creation checks the plan's limit and the requested values here, while change and delete
 * leave it to the store to say whether the link exists.
 */
#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/accountdata/AccountDataStore.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"

#include <boost/json/parse.hpp>

#include <charconv>

namespace tavrin::standins::service {

namespace {

constexpr std::string_view linksPath = "/me/subscription/links";

// Reads the id after the links path: "/me/subscription/links/42" gives 42. The bare path, a
// trailing slash with nothing after it, "42/x" and ids below 1 give nullopt.
std::optional<std::int64_t> linkID(const StandinRequest& request) {
    auto path = apiPath(request);
    if (!path.starts_with(linksPath) || path.size() <= linksPath.size() + 1) return std::nullopt;
    path.remove_prefix(linksPath.size() + 1);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), id);
    if (ec != std::errc() || end != path.data() + path.size() || id < 1) return std::nullopt;
    return id;
}

// A body that can't be parsed or isn't an object becomes an empty object, so callers can't tell it
// from "{}" and no 400 is given.
boost::json::object bodyObject(const StandinRequest& request) {
    boost::system::error_code ec;
    auto body = boost::json::parse(request.body, ec);
    if (ec || !body.is_object()) return {};
    return std::move(body.as_object());
}

}  // namespace

// The subscription's share links: list, create, change (rename, update, enable, disable,
// regenerate) and delete. The plan's limit counts every listed link.
void registerShareLinkRoutes(ServiceRouteTable& routes, ServiceState& state) {
    const AccountRouteContext shared{&state.accounts, &state.accountData};
    auto list = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            return envelopeSuccess(shared.data->links(caller.userID));
        });
    };
    routes.api("GET", std::string(linksPath), list);

    auto create = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            const auto body = bodyObject(request.http);
            const auto links = shared.data->links(caller.userID);
            const auto limit =
                static_cast<std::int64_t>(json::number(links.if_contains("linkLimit")));
            // A linkLimit of 0 or less means no limit. With a limit of 3, a third link is allowed
            // (2 items held) and a fourth is refused (3 >= 3).
            if (limit > 0 && static_cast<std::int64_t>(
                                 json::asArray(links.if_contains("items")).size()) >= limit) {
                return envelopeFailure(409, "LINK_LIMIT_REACHED", "Link limit reached");
            }
            // Comes after the limit check, so an account that is already full gets the 409 even
            // when these values are bad.
            if (json::number(body.if_contains("durationValue")) < 1 ||
                json::number(body.if_contains("trafficValue")) < 1) {
                return envelopeFailure(422, "INVALID_LIMITS", "Invalid limits");
            }
            const auto id = shared.data->createLink(caller.userID, body);
            return envelopeSuccess(boost::json::object{{"id", id}});
        });
    };
    routes.api("POST", std::string(linksPath), create);

    auto change = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            const auto id = linkID(request.http);
            // The order of the tests matters: *id is read once it is known to be set. A malformed
            // id and a link the store doesn't change get the same 404.
            if (!id || !shared.data->changeLink(caller.userID, *id, bodyObject(request.http))) {
                return envelopeFailure(404, "LINK_NOT_FOUND", "Subscription link not found");
            }
            return envelopeSuccess(boost::json::object{{"id", *id}});
        });
    };
    // One route takes the different kinds of change. linkID refuses any further path segment, so
    // the store has the id and the body to tell them apart.
    routes.api("POST", std::string(linksPath) + "/*", change);

    auto remove = [shared](const ServiceRequest& request) {
        return serveAccountRoute(shared, request, [&](const AccountCaller& caller) {
            const auto id = linkID(request.http);
            // As in change, a malformed id never reaches the store, and a false result from
            // deleteLink becomes the 404.
            if (!id || !shared.data->deleteLink(caller.userID, *id)) {
                return envelopeFailure(404, "LINK_NOT_FOUND", "Subscription link not found");
            }
            return envelopeSuccess(boost::json::object{{"deleted", true}});
        });
    };
    routes.api("DELETE", std::string(linksPath) + "/*", remove);
}

}  // namespace tavrin::standins::service
