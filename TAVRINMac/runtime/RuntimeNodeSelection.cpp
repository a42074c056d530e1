#include "TAVRINMac/runtime/RuntimeNodeSelection.hpp"

#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"

namespace tavrin::runtime {

// The start's choice lives with the other start rules of the logic library.
std::vector<ProxyNode> manifestNodes(const boost::json::object& manifest,
                                     const std::optional<ProxyNode>& fallback) {
    return config::RuntimeNodeChoice::manifestNodes(manifest, fallback);
}

std::vector<ProxyNode> manifestNodes(boost::json::object&& manifest,
                                     const std::optional<ProxyNode>& fallback) {
    return config::RuntimeNodeChoice::manifestNodes(std::move(manifest), fallback);
}

std::optional<ProxyNode> selectRuntimeNode(const std::vector<ProxyNode>& nodes,
                                           const std::optional<ProxyNode>& selectedNode) {
    return config::RuntimeNodeChoice::selectRuntimeNode(nodes, selectedNode);
}

}  // namespace tavrin::runtime
