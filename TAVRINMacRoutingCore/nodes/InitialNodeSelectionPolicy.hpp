#pragma once
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <string_view>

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
};

}  // namespace tavrin
