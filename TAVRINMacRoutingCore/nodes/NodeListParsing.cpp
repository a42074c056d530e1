#include "TAVRINMacRoutingCore/nodes/NodeListParsing.hpp"

#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

namespace tavrin {

namespace {

std::string groupName(const boost::json::object& group) {
    return json::text(json::firstPresent(group, {"groupName", "group_name", "name"}));
}

const boost::json::value* nodeList(const boost::json::object& group) {
    return json::firstPresent(group, {"nodes", "items"});
}

boost::json::value* nodeList(boost::json::object& group) {
    return json::firstPresent(group, {"nodes", "items"});
}

std::size_t nodeCount(const boost::json::array& groups) {
    std::size_t count = 0;
    for (const auto& group : groups) count += json::asArray(nodeList(json::asObject(group))).size();
    return count;
}

}  // namespace

std::vector<ProxyNode> flattenNodes(const boost::json::array& groups) {
    return flattenNodes(groups, currentLanguage());
}

std::vector<ProxyNode> flattenNodes(const boost::json::array& groups, std::string_view language) {
    std::vector<ProxyNode> nodes;
    nodes.reserve(nodeCount(groups));
    for (const auto& groupValue : groups) {
        const auto& group = json::asObject(groupValue);
        const std::string name = groupName(group);
        for (const auto& element : json::asArray(nodeList(group))) {
            nodes.push_back(ProxyNode::from(json::asObject(element), name, language));
        }
    }
    return nodes;
}

std::vector<ProxyNode> flattenNodes(boost::json::array&& groups) {
    return flattenNodes(std::move(groups), currentLanguage());
}

std::vector<ProxyNode> flattenNodes(boost::json::array&& groups, std::string_view language) {
    std::vector<ProxyNode> nodes;
    nodes.reserve(nodeCount(groups));
    for (auto& groupValue : groups) {
        if (!groupValue.is_object()) continue;
        auto& group = groupValue.get_object();
        const std::string name = groupName(group);
        auto* list = nodeList(group);
        if (list == nullptr || !list->is_array()) continue;
        for (auto& element : list->get_array()) {
            if (element.is_object()) {
                nodes.push_back(ProxyNode::from(std::move(element.get_object()), name, language));
            } else {
                nodes.push_back(ProxyNode::from(boost::json::object(), name, language));
            }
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
