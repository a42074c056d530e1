#include "TAVRINMacRoutingCore/routing/ApplicationRoutingRuleStore.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"
#include "TAVRINMacRoutingCore/routing/ApplicationRoutingPolicy.hpp"
#include "TAVRINMacRoutingCore/routing/RoutingStoredData.hpp"

#include <boost/json/serialize.hpp>

namespace tavrin {

std::vector<ApplicationRoutingRule> ApplicationRoutingRuleStore::load() const {
    const auto bytes = routing::readDataValue(defaults_, preferenceKey);
    if (!bytes) return {};
    const auto parsed = json::parseJSON(*bytes);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<ApplicationRoutingRule> rules;
    // One damaged element must not cost the whole list: it lives nowhere else.
    for (const auto& element : parsed->get_array()) {
        if (auto rule = ApplicationRoutingRule::fromJSON(element))
            rules.push_back(std::move(*rule));
    }
    return ApplicationRoutingPolicy::normalize(rules);
}

Status ApplicationRoutingRuleStore::save(const std::vector<ApplicationRoutingRule>& rules) {
    boost::json::array array;
    for (const auto& rule : ApplicationRoutingPolicy::normalize(rules))
        array.push_back(rule.jsonObject());
    routing::writeDataValue(defaults_, preferenceKey, boost::json::serialize(array));
    return {};
}

}  // namespace tavrin
