/*
 * Puts the routing rules store behind HTTP. Handlers run inside serveAccountRoute, which supplies
 * the caller whose userID selects the rules, and the store's outcome becomes a success or failure
 * envelope. Edits share editRoute, which insists on a JSON object with an integer expectedRevision
 * before the store is touched; the store then compares that revision with its own.
 */
#include "standins/service/ServiceEnvelope.hpp"
#include "standins/service/accountdata/AccountDataRoutes.hpp"
#include "standins/service/routing/RoutingRulesStore.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <optional>
#include <string>

namespace tavrin::standins::service {

namespace {

// Copied by value into the handlers, but it holds pointers, so the stores behind it must outlive
// the route table.
struct RoutingContext {
    AccountRouteContext account;
    RoutingRulesStore* rules;
};

// Takes the outcome by value so that the object of a success can be moved into the envelope. A
// Failure carries its own HTTP status, code and message.
StandinResponse answer(RoutingRulesStore::Outcome outcome) {
    if (auto* refused = std::get_if<RoutingRulesStore::Failure>(&outcome)) {
        return envelopeFailure(refused->status, refused->code, refused->message);
    }
    return envelopeSuccess(std::move(std::get<boost::json::object>(outcome)));
}

// Parses with an error code, so bad JSON gives nullopt instead of an exception. An array or a bare
// number is refused too, as the callers look up members by name.
std::optional<boost::json::object> bodyObject(const StandinRequest& request) {
    boost::system::error_code ec;
    auto body = boost::json::parse(request.body, ec);
    if (ec || !body.is_object()) return std::nullopt;
    return std::move(body.as_object());
}

// An absent or non-string member reads as empty text. The store then refuses it with a 422, since
// empty text is neither a known action nor a valid domain.
std::string textMember(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Must be a JSON integer: 7 is accepted, while "7" and 7.0 count as absent and lead to the 422 in
// editRoute.
std::optional<std::int64_t> expectedRevision(const boost::json::object& object) {
    const auto* value = object.if_contains("expectedRevision");
    if (!value || !value->is_int64()) return std::nullopt;
    return value->as_int64();
}

// Reads the last path segment as a whole decimal number: a path ending in "/rules/12" gives 12,
// while "/rules/12a" and "/rules/" give nullopt.
std::optional<std::int64_t> ruleID(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = path.substr(slash + 1);
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops quietly at the first non-digit, so the end must be compared as well as the
    // error.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return id;
}

using Edit = std::function<RoutingRulesStore::Outcome(
    const AccountCaller&, const boost::json::object& body, std::int64_t expected)>;

// Checks the body first (400), then the revision (422), and calls the edit after both. This holds
// for DELETE as well, which therefore needs a body with expectedRevision.
ServiceHandler editRoute(RoutingContext context, Edit edit) {
    return [context, edit](const ServiceRequest& request) {
        return serveAccountRoute(context.account, request, [&](const AccountCaller& caller) {
            const auto body = bodyObject(request.http);
            if (!body) return envelopeFailure(400, "BAD_REQUEST", "Bad body");
            const auto expected = expectedRevision(*body);
            if (!expected) {
                return envelopeFailure(422, "ROUTING_REVISION_REQUIRED", "expectedRevision");
            }
            return answer(edit(caller, *body, *expected));
        });
    };
}

}  // namespace

void registerRoutingRoutes(ServiceRouteTable& routes, ServiceState& state) {
    const RoutingContext context{{&state.accounts, &state.accountData}, &state.routingRules};
    routes.api("GET", "/me/routing-rules", [context](const ServiceRequest& request) {
        return serveAccountRoute(context.account, request, [&](const AccountCaller& caller) {
            return envelopeSuccess(context.rules->snapshot(caller.userID));
        });
    });
    // The query text is passed on unparsed; the store reports "changed" when it can't read it as a
    // number.
    routes.api("GET", "/me/routing-rules/revision", [context](const ServiceRequest& request) {
        return serveAccountRoute(context.account, request, [&](const AccountCaller& caller) {
            return envelopeSuccess(context.rules->revisionCheck(
                caller.userID, request.http.queryValue("known_revision")));
        });
    });
    routes.api("POST", "/me/routing-rules/normalize", [context](const ServiceRequest& request) {
        return serveAccountRoute(context.account, request, [&](const AccountCaller&) {
            const auto body = bodyObject(request.http);
            if (!body) return envelopeFailure(400, "BAD_REQUEST", "Bad body");
            // A registrable member that is absent or not a boolean counts as false, so the full
            // host is kept.
            const auto* registrable = body->if_contains("registrable");
            return answer(RoutingRulesStore::normalize(
                textMember(*body, "input"),
                registrable && registrable->is_bool() && registrable->as_bool()));
        });
    });
    RoutingRulesStore* rules = &state.routingRules;
    routes.api("PUT", "/me/routing-rules/preferences",
               editRoute(context, [rules](const AccountCaller& caller,
                                          const boost::json::object& body, std::int64_t expected) {
                   return rules->setDefaultAction(caller.userID, textMember(body, "defaultAction"),
                                                  expected);
               }));
    routes.api("POST", "/me/routing-rules/rules",
               editRoute(context, [rules](const AccountCaller& caller,
                                          const boost::json::object& body, std::int64_t expected) {
                   return rules->upsertRule(caller.userID, textMember(body, "domain"),
                                            textMember(body, "action"), expected);
               }));
    for (const char* method : {"PATCH", "DELETE"}) {
        // The string is copied into the closures, so each registered handler keeps its own verb
        // after the loop moves on.
        const std::string verb = method;
        routes.api(verb, "/me/routing-rules/rules/*",
                   [context, rules, verb](const ServiceRequest& request) {
                       // The id is read before the account route runs, so an unreadable one gets
                       // its 404 without the body or revision being looked at.
                       const auto id = ruleID(request.http.path);
                       if (!id)
                           return envelopeFailure(404, "ROUTING_RULE_NOT_FOUND", "No such rule");
                       const std::int64_t ruleId = *id;
                       Edit edit = [rules, verb, ruleId](const AccountCaller& caller,
                                                         const boost::json::object& body,
                                                         std::int64_t expected) {
                           return verb == "PATCH"
                                      ? rules->changeRule(caller.userID, ruleId,
                                                          textMember(body, "action"), expected)
                                      : rules->deleteRule(caller.userID, ruleId, expected);
                       };
                       // The rule id is known per request, so the edit handler is built here and
                       // called at once, which gives PATCH and DELETE the same checks as the other
                       // edits.
                       return editRoute(context, std::move(edit))(request);
                   });
    }
}

}  // namespace tavrin::standins::service
