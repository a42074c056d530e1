#include "TAVRINMac/runtime/RuntimeNodeSelection.hpp"

#include <set>
#include <string>

namespace tavrin::runtime {

std::vector<ProxyNode> manifestNodes(const boost::json::object& manifest,
                                     const std::optional<ProxyNode>& fallback) {
    std::vector<ProxyNode> nodes;
    if (const auto* list = manifest.if_contains("nodes"); list && list->is_array()) {
        for (const auto& item : list->as_array()) {
            if (!item.is_object() || item.as_object().empty()) continue;
            nodes.push_back(ProxyNode::from(item.as_object(), ""));
        }
    }
    if (nodes.empty() && fallback) nodes.push_back(*fallback);
    std::vector<ProxyNode> unique;
    std::set<std::string> names;
    for (auto& node : nodes) {
        if (node.name.empty() || !names.insert(node.name).second) continue;
        unique.push_back(std::move(node));
    }
    return unique;
}

std::optional<ProxyNode> selectRuntimeNode(const std::vector<ProxyNode>& nodes,
                                           const std::optional<ProxyNode>& selectedNode) {
    if (nodes.empty()) return std::nullopt;
    if (!selectedNode) return nodes.front();
    for (const auto& node : nodes) {
        if (node.id == selectedNode->id || node.name == selectedNode->name) return node;
    }
    return nodes.front();
}

}  // namespace tavrin::runtime
