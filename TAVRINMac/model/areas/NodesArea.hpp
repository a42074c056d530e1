#pragma once
#include "TAVRINMac/api/APIClient.hpp"
#include "TAVRINMac/model/areas/FeatureArea.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/concurrency/CancellationHandle.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyCache.hpp"
#include "TAVRINMacRoutingCore/nodes/NodeLatencyProbe.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace tavrin {

// The node list, the selection, favourites, the automatic pick and latency tests measured
// outside the tunnel.
class NodesArea : public FeatureArea {
public:
    explicit NodesArea(AppModel& model);
    ~NodesArea() override;

    // Page acts.
    virtual Task selectNodeAndApply(ProxyNode node);
    // No list: every node.
    virtual Task testAllNodes(bool refreshBeforeTesting, bool onlyIfLatencyRefreshNeeded,
                              std::optional<std::vector<std::string>> nodeIDs);
    virtual void cancelNodeTests(bool silent);
    // The latency refresh once the launch's session is known.
    virtual void scheduleStartupNodeLatencyRefresh();
    virtual Task testNode(std::string id);
    virtual void toggleFavoriteNode(std::string id);
    // Before a connect: waits for a running test, then tests when the pick is still awaited.
    virtual Task ensureInitialFastestNodeSelection();

    // Selection.
    void selectNode(const ProxyNode& node);
    // The node of a connection an update relaunch resumes becomes the user's choice, stored.
    void adoptResumedNode(const std::string& nodeID);
    static bool isGuestLockedNode(const ProxyNode& node);
    std::optional<ProxyNode> selectedNode() const;
    // The manifest's object of the selected node (else its first one), as a node.
    std::optional<ProxyNode> selectedRuntimeNode() const;
    // Whether a fastest pick is now awaited.
    bool prepareInitialNodeSelection();
    void applyFastestInitialNodeSelection(std::uint64_t expectedRevision);

    // The nodes the nodes page shows.
    virtual std::vector<ProxyNode> visibleNodes() const;
    // The first of `visibleNodes()` whose id is `id` or whose name is `name`, found without
    // copying the list; nullptr when none. Valid until the node list changes.
    virtual const ProxyNode* findVisibleNode(std::string_view id, std::string_view name) const;

    // Loads the favourites from "tavrin.favorite_nodes" (a JSON array as text, or an older
    // stored list): trimmed, empty ones and repeats dropped, at most five.
    virtual void restoreFavoriteNodeIds();

    // The node list fetch.
    // GET "/client/manifest" and every page of "/client/nodes" at once; the first failure.
    boost::asio::awaitable<Result<std::pair<boost::json::object, boost::json::object>>>
    fetchManifestAndNodes(const APIClient& client);
    boost::asio::awaitable<Result<boost::json::object>> fetchAllClientNodes(
        const APIClient& client);
    // A freshly parsed list with the cached latencies (against `manifest`) and loads applied.
    std::vector<ProxyNode> applyNodeCaches(std::vector<ProxyNode> nodes,
                                           const boost::json::object& manifest);
    // With `resultFront`: how far the result is in `manifest`'s order (see NodeListFronts).
    std::vector<ProxyNode> applyNodeCaches(std::vector<ProxyNode> nodes,
                                           const NodeManifestIndex& manifest,
                                           std::size_t* resultFront = nullptr);
    // Assigns the manifest together with its index (built from it), which the node path then
    // shares until the manifest changes.
    void assignManifest(boost::json::object manifest,
                        std::shared_ptr<const NodeManifestIndex> index);
    // The same, then the node list `nodes` that applyNodeCaches gave over `index`, with the
    // front it learned: the next apply need not read the list for it.
    void assignNodeList(boost::json::object manifest,
                        std::shared_ptr<const NodeManifestIndex> index,
                        std::vector<ProxyNode> nodes, std::size_t front);
    // The lists assignNodeList replaces, handed back instead of freed there: letting go of
    // thousands of nodes holds the main actor, so the caller may do it elsewhere.
    struct ReplacedNodeList {
        boost::json::object manifest;
        std::vector<ProxyNode> nodes;
    };
    ReplacedNodeList replaceNodeList(boost::json::object manifest,
                                     std::shared_ptr<const NodeManifestIndex> index,
                                     std::vector<ProxyNode> nodes, std::size_t front);
    // The index of the current manifest, built once per manifest.
    std::shared_ptr<const NodeManifestIndex> manifestIndex() const;

    // The latency and load caches of the current account.
    std::string nodeLatencyCacheKey() const;
    std::string nodeLoadCacheKey() const;
    std::vector<NodeLatencyCacheEntry> loadNodeLatencyCache() const;
    void saveNodeLatencyCache(const std::vector<NodeLatencyCacheEntry>& entries);
    bool needsNodeLatencyRefresh(const std::vector<ProxyNode>& nodes,
                                 const boost::json::object& manifest) const;
    // The same against the current manifest.
    bool needsNodeLatencyRefresh(const std::vector<ProxyNode>& nodes) const;

    // Where latencies are measured; tests put their own probe (or one over their namespaces).
    void setLatencyProbe(std::shared_ptr<NodeLatencyProbe> probe);

    static constexpr std::string_view favoriteNodesKey = "tavrin.favorite_nodes";
    static constexpr std::string_view selectedNodeKey = "selected_node_id";
    static constexpr std::string_view selectedNodeAutomaticKey = "tavrin.selected_node_automatic";
    static constexpr std::size_t favoriteNodesLimit = 5;
    static constexpr std::int64_t latencyTestConcurrency = 8;
    static constexpr std::int64_t latencyBudgetMs = 4000;

    // The selected node was the automatic (fastest) pick rather than the user's choice.
    bool selectedNodeWasAutomatic = true;
    // The fastest node is to be picked once the node list is known, and whether that ran.
    bool awaitingInitialFastestSelection = false;
    bool initialFastestSelectionAttempted = false;
    // Raised by every user selection; an automatic pick for an older value is dropped.
    std::uint64_t nodeSelectionRevision = 0;
    // The automatic-scene monitor's first expected member.
    std::string lastAutomaticPhysicalProxy;

private:
    struct Run;
    Task performNodeLatencyTest(std::string testID, std::uint64_t generation,
                                std::uint64_t selectionRevision, bool refreshBeforeTesting,
                                bool onlyIfLatencyRefreshNeeded,
                                std::optional<std::vector<std::string>> nodeIDs,
                                CancellationHandle handle);
    Task startupRefresh();
    bool runIsCurrent(const std::string& testID, std::uint64_t generation,
                      const CancellationHandle& handle) const;
    void refuseLockedNode();
    // The id a one-node test measures; nothing (after telling the user why) when none.
    std::optional<std::string> nodeToTest(const std::string& id);
    void persistFavorites();
    boost::asio::thread_pool& workers();

    std::optional<CancellationHandle> nodeLatencyTestTask_;
    std::function<void()> nodeLatencyTestCacheFlush_;
    bool startupRefreshScheduled_ = false;
    std::shared_ptr<NodeLatencyProbe> probe_;
    mutable std::shared_ptr<const NodeManifestIndex> manifestIndex_;
    mutable std::uint64_t manifestIndexRevision_ = 0;
    // The list on screen's front in the current manifest's order, for the revisions of the list
    // and of the manifest it was taken at.
    struct ListedFront {
        std::size_t length = 0;
        std::uint64_t nodeListRevision = 0;
        std::uint64_t manifestRevision = 0;
    };
    std::optional<ListedFront> listedFront_;
    std::unique_ptr<boost::asio::thread_pool> workers_;
    // Lets background work see that the area has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavrin
