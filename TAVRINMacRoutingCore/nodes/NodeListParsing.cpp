#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

namespace tavrin {

std::vector<ProxyNode> flattenNodes(const boost::json::array& groups) {
    return flattenNodes(groups, currentLanguage());
}

std::vector<ProxyNode> flattenNodes(const boost::json::array& groups, std::string_view language) {
    std::vector<ProxyNode> nodes;
    for (const auto& groupValue : groups) {
        const auto& group = json::asObject(groupValue);
        const std::string groupName =
            json::text(json::firstPresent(group, {"groupName", "group_name", "name"}));
        const auto& list = json::asArray(json::firstPresent(group, {"nodes", "items"}));
        for (const auto& element : list) {
            nodes.push_back(ProxyNode::from(json::asObject(element), groupName, language));
        }
    }
    return nodes;
}

boost::json::object clientNodesPagination(const boost::json::object& reply) {
    for (std::string_view key : {"pagination", "pageInfo", "meta"}) {
        const auto* value = reply.if_contains(key);
        if (value != nullptr && value->is_object() && !value->get_object().empty()) {
            return value->get_object();
        }
    }
    return {};
}

}  // namespace tavrin
