#pragma once
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <vector>

namespace tavrin::runtime {

// The node a start or reload runs: the selected node by id or name, else the first. The nodes
// themselves come from RuntimeManager::runtimeNodes.
std::optional<ProxyNode> selectRuntimeNode(const std::vector<ProxyNode>& nodes,
                                           const std::optional<ProxyNode>& selectedNode);

}  // namespace tavrin::runtime
