#pragma once
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRule.hpp"
#include "TAVRINMacRoutingCore/routing/RoutingAction.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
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

    friend bool operator==(const AccountRoutingRule&, const AccountRoutingRule&) = default;
};

// The account's (or the guest's) routing rules with their default action and revision.
struct AccountRoutingSnapshot {
    AccountRoutingAction defaultAction = AccountRoutingAction::proxy;
    std::int64_t revision = 0;
    std::vector<AccountRoutingRule> rules;
    std::vector<ApplicationRoutingRule> applicationRules;

    // The value before any routing is known.
    static AccountRoutingSnapshot empty() { return {}; }
    // The object the page reads: "defaultAction", "revision", "rules", "applicationRules".
    boost::json::object jsonObject() const;

    friend bool operator==(const AccountRoutingSnapshot&, const AccountRoutingSnapshot&) = default;
};

// The matching order of domain rules: more dot-separated labels first (empty labels not
// counted), then the longer domain (in characters), then ascending domain. Stable.
std::vector<AccountRoutingRule> sortedByMatchingOrder(std::vector<AccountRoutingRule> rules);

}  // namespace tavrin
