#pragma once
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"
#include "TAVRINMacRoutingCore/routing/RoutingAction.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// One domain rule of the account.
struct AccountRoutingRule {
    std::int64_t id = 0;
    std::string domain;
    std::string displayDomain;
    AccountRoutingAction action = AccountRoutingAction::proxy;
    std::string createdAt;
    std::string updatedAt;

    // One rule object of the service, read tolerantly: none without a usable domain or with an
    // action other than "DIRECT" or "PROXY" (upper-cased first). Camel-case keys win over the
    // snake-case ones.
    static std::optional<AccountRoutingRule> from(const boost::json::object& object);

    friend bool operator==(const AccountRoutingRule&, const AccountRoutingRule&) = default;
};

// The account's (or the guest's) routing rules with their default action and revision.
struct AccountRoutingSnapshot {
    AccountRoutingAction defaultAction = AccountRoutingAction::proxy;
    std::int64_t revision = 0;
    // Always in specificity order.
    std::vector<AccountRoutingRule> rules;
    // Empty in every stored, cached or published snapshot: the per-application rules are joined
    // in only on the way to the runtime.
    std::vector<ApplicationRoutingRule> applicationRules;

    // The value before any routing is known.
    static AccountRoutingSnapshot empty() { return {}; }
    // The service's routing object; never fails (unusable parts become their defaults).
    static AccountRoutingSnapshot from(const boost::json::object& object);
    // The object the page reads: "defaultAction", "revision", "rules", "applicationRules".
    boost::json::object jsonObject() const;

    // Whether `a` is matched before `b`: more dot-separated labels first (empty labels not
    // counted), then the longer domain (in scalars), then the smaller domain in code-point order.
    static bool specificityOrder(const AccountRoutingRule& a, const AccountRoutingRule& b);

    // The cached form: {"defaultAction", "revision", "rules": [{"id", "domain", "displayDomain",
    // "action", "createdAt", "updatedAt"}]}, camel-case keys only, no application rules.
    boost::json::object cachedForm() const;
    // None when the top-level keys are missing or of the wrong type; a rule element that does
    // not read is left out, the others kept.
    static std::optional<AccountRoutingSnapshot> fromCachedForm(const boost::json::value& value);

    friend bool operator==(const AccountRoutingSnapshot&, const AccountRoutingSnapshot&) = default;
};

// The matching order of domain rules: a stable sort by AccountRoutingSnapshot::specificityOrder.
std::vector<AccountRoutingRule> sortedByMatchingOrder(std::vector<AccountRoutingRule> rules);

// What a routing request was sent under; its answer counts only while the current scope is
// still equal.
struct RoutingRequestScope {
    std::uint64_t epoch = 0;
    // The e-mail trimmed and lower-cased.
    std::string account;
    // Without leading and trailing "/".
    std::string apiBase;
    std::string token;

    static RoutingRequestScope make(std::uint64_t epoch, std::string_view email,
                                    std::string_view apiBase, std::string token);

    friend bool operator==(const RoutingRequestScope&, const RoutingRequestScope&) = default;
};

// The API base with every leading and trailing "/" removed.
std::string routingAPIBase(std::string_view apiBase);

}  // namespace tavrin
