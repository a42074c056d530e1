#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

enum class AccountRoutingAction { direct, proxy };
enum class ApplicationRoutingAction { direct, proxy };

// One domain rule of the account.
struct AccountRoutingRule {
    std::string id;
    std::string domain;
    std::string displayDomain;
    AccountRoutingAction action = AccountRoutingAction::direct;
    std::string createdAt;
    std::string updatedAt;
    bool operator==(const AccountRoutingRule&) const = default;
};

// One per-application rule.
struct ApplicationRoutingRule {
    std::string displayName;
    std::string bundleIdentifier;
    std::string processName;
    ApplicationRoutingAction action = ApplicationRoutingAction::direct;
    bool operator==(const ApplicationRoutingRule&) const = default;
};

// The account's routing as the configuration renderer reads it. Reading it from the service,
// caching and the routing page come with the routing work.
struct AccountRoutingSnapshot {
    AccountRoutingAction defaultAction = AccountRoutingAction::direct;
    std::int64_t revision = 0;
    std::vector<AccountRoutingRule> rules;
    std::vector<ApplicationRoutingRule> applicationRules;
    bool operator==(const AccountRoutingSnapshot&) const = default;

    // No rules, no application rules; made once.
    static const AccountRoutingSnapshot& empty();
};

// The matching order of domain rules: more dot-separated labels first (empty labels not
// counted), then the longer domain (in characters), then ascending domain. Stable.
std::vector<AccountRoutingRule> sortedByMatchingOrder(std::vector<AccountRoutingRule> rules);

}  // namespace tavrin
