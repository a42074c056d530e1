#pragma once
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace tavrin {

// Which nodes may be picked at all, judged from the service's own markers on the node.
class InitialNodeSelectionPolicy {
public:
    InitialNodeSelectionPolicy() = delete;

    // False when the raw object marks the node locked, switched off ("available", "enabled",
    // "active" present and not true) or out of service by its "status"; true otherwise.
    static bool isSelectable(const ProxyNode& node);
    // Whether a "status", already trimmed and lower-cased, says the node is out of service.
    static bool isOutOfServiceStatus(std::string_view status);

    // The trimmed id names a selectable node of the list.
    static bool hasValidSelection(const std::vector<ProxyNode>& nodes,
                                  std::string_view selectedNodeID);
    // The selectable measured node (latency above 0) with the lowest latency; ties by
    // lower-cased name, then lower-cased id, then list order. nullptr when none.
    static const ProxyNode* fastestMeasuredNode(const std::vector<ProxyNode>& nodes);
    // The fastest measured node, else the first selectable node by lower-cased name and id.
    static const ProxyNode* automaticNode(const std::vector<ProxyNode>& nodes);
};

}  // namespace tavrin
