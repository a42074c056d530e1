#pragma once
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The node list, the selection, favourites and latency tests.
// Operations whose subsystem is not built yet say so in the log and change nothing else.
class NodesArea : public FeatureArea {
public:
    using FeatureArea::FeatureArea;

    virtual Task selectNodeAndApply(ProxyNode node);
    // No list: every node.
    virtual Task testAllNodes(bool refreshBeforeTesting, bool onlyIfLatencyRefreshNeeded,
                              std::optional<std::vector<std::string>> nodeIDs);
    virtual void cancelNodeTests(bool silent);
    // The latency refresh once the launch's session is known.
    virtual void scheduleStartupNodeLatencyRefresh();
    virtual Task testNode(std::string id);
    virtual void toggleFavoriteNode(std::string id);

    // The nodes the nodes page shows.
    virtual std::vector<ProxyNode> visibleNodes() const;
    // The first of `visibleNodes()` whose id is `id` or whose name is `name`, found without
    // copying the list; nullptr when none. Valid until the node list changes.
    virtual const ProxyNode* findVisibleNode(std::string_view id, std::string_view name) const;
};

}  // namespace tavrin
