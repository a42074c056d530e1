#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cstddef>

namespace tavrin {

namespace {

std::size_t labelCount(std::string_view domain) {
    std::size_t count = 0;
    std::size_t length = 0;
    for (char c : domain) {
        if (c == '.') {
            if (length > 0) ++count;
            length = 0;
        } else {
            ++length;
        }
    }
    if (length > 0) ++count;
    return count;
}

}  // namespace

std::vector<AccountRoutingRule> sortedByMatchingOrder(std::vector<AccountRoutingRule> rules) {
    struct Keyed {
        std::size_t labels;
        std::size_t length;
        const AccountRoutingRule* rule;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rules.size());
    for (const AccountRoutingRule& rule : rules) {
        keyed.push_back({labelCount(rule.domain), text::scalarCount(rule.domain), &rule});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.labels != b.labels) return a.labels > b.labels;
        if (a.length != b.length) return a.length > b.length;
        return a.rule->domain < b.rule->domain;
    });
    std::vector<AccountRoutingRule> sorted;
    sorted.reserve(rules.size());
    for (const Keyed& entry : keyed) sorted.push_back(*entry.rule);
    return sorted;
}

boost::json::object AccountRoutingSnapshot::jsonObject() const {
    boost::json::array ruleObjects;
    for (const auto& rule : rules) {
        ruleObjects.push_back(boost::json::object{{"id", rule.id},
                                                  {"domain", rule.domain},
                                                  {"displayDomain", rule.displayDomain},
                                                  {"action", rawValue(rule.action)},
                                                  {"createdAt", rule.createdAt},
                                                  {"updatedAt", rule.updatedAt}});
    }
    boost::json::array applicationObjects;
    for (const auto& rule : applicationRules) {
        applicationObjects.push_back(
            boost::json::object{{"displayName", rule.displayName},
                                {"bundleIdentifier", rule.bundleIdentifier},
                                {"processName", rule.processName},
                                {"action", rawValue(rule.action)}});
    }
    return boost::json::object{{"defaultAction", rawValue(defaultAction)},
                               {"revision", revision},
                               {"rules", std::move(ruleObjects)},
                               {"applicationRules", std::move(applicationObjects)}};
}

}  // namespace tavrin
