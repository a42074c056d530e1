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

    // Loads the favourites from "tavrin.favorite_nodes" (a JSON array as text, or an older
    // stored list): trimmed, empty ones and repeats dropped, at most five.
    virtual void restoreFavoriteNodeIds();

    static constexpr std::string_view favoriteNodesKey = "tavrin.favorite_nodes";
    static constexpr std::size_t favoriteNodesLimit = 5;

    // The selected node was the automatic (fastest) pick rather than the user's choice.
    bool selectedNodeWasAutomatic = true;
    // The fastest node is to be picked once the node list is known, and whether that ran.
    bool awaitingInitialFastestSelection = false;
    bool initialFastestSelectionAttempted = false;
};

}  // namespace tavrin
