#pragma once
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <vector>

namespace tavrin::runtime {

// The nodes a configuration carries and the node a start runs, from the manifest: its "nodes"
// objects in order, unique by name (the fallback alone when there are none); the selected node
// by id or name, else the first.
std::vector<ProxyNode> manifestNodes(const boost::json::object& manifest,
                                     const std::optional<ProxyNode>& fallback);
// The same from a manifest handed over: the nodes take its objects instead of copies.
std::vector<ProxyNode> manifestNodes(boost::json::object&& manifest,
                                     const std::optional<ProxyNode>& fallback);
std::optional<ProxyNode> selectRuntimeNode(const std::vector<ProxyNode>& nodes,
                                           const std::optional<ProxyNode>& selectedNode);

}  // namespace tavrin::runtime
