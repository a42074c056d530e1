#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"

#include <boost/json/array.hpp>

namespace tavrin {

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
