#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The nodes of a grouped node list, group after group, in order and without de-duplication.
// A group is named by "groupName", "group_name" or "name" and lists its nodes under "nodes" or
// "items"; an element that is not an object still gives a node with the defaults.
std::vector<ProxyNode> flattenNodes(const boost::json::array& groups);
std::vector<ProxyNode> flattenNodes(const boost::json::array& groups, std::string_view language);
// The same, moving each node object into its node's `raw` instead of copying it.
std::vector<ProxyNode> flattenNodes(boost::json::array&& groups);
std::vector<ProxyNode> flattenNodes(boost::json::array&& groups, std::string_view language);

// The pagination object of a paged node-list reply: the first non-empty object among
// "pagination", "pageInfo" and "meta", else an empty object.
boost::json::object clientNodesPagination(const boost::json::object& reply);

// A node-list reply read into nodes: the grouped nodes, else the flat "nodes"/"items" list, then
// the private nodes ("nodeType" defaulting to "private_node", "available" from
// "connectable"/"available", region "Private" when absent). A node whose id is empty or null,
// or absent with an empty name, gets a digest of its server, port and name as id (written
// under "nodeId", so that reading the object again gives the same id); the result is the
// official nodes, then the private ones.
std::vector<ProxyNode> nodesFromResponse(const boost::json::object& reply);
std::vector<ProxyNode> nodesFromResponse(const boost::json::object& reply,
                                         std::string_view language);
// The same ids written into the manifest's server objects, so that the node chosen from the
// list is the one the manifest renders.
void settleManifestNodeIDs(boost::json::object& manifest);
// Whether the node's id was made up here because the service sent none usable.
bool hasSynthesizedID(const ProxyNode& node);

// For each key, the reply's value, else the pagination object's: the first usable integer (a
// number truncated, or a trimmed decimal text with an optional sign); 0 when none.
std::int64_t clientNodesInteger(const boost::json::object& reply,
                                std::initializer_list<std::string_view> keys);
// The same lookup for a flag: Booleans, numbers, and the texts true/1/yes/on, false/0/no/off.
std::optional<bool> clientNodesBoolean(const boost::json::object& reply,
                                       std::initializer_list<std::string_view> keys);
// Whether another page follows: next page or total pages beyond the current one, "hasMore",
// or the total count beyond current page x page size.
bool clientNodesPageHasMore(const boost::json::object& reply, std::int64_t currentPage,
                            std::int64_t pageSize);

// The page walk of one node-list fetch: give it each reply, get the next path to request.
class ClientNodesPager {
public:
    static constexpr std::string_view firstPath = "/client/nodes";
    static constexpr std::int64_t furtherPageLimit = 999;

    explicit ClientNodesPager(std::string language = {});

    // The next path, or nothing when the list is complete. Fails with "API" 2 when a page
    // would be asked for twice and "API" 3 for a reply past the safety limit.
    Result<std::optional<std::string>> take(const boost::json::object& reply);
    // {"nodes": [...]}: the distinct nodes of every page in order, regions filled in.
    boost::json::object merged() const;
    std::size_t nodeCount() const { return merged_.size(); }

private:
    std::string language_;
    std::set<std::int64_t> requested_{1};
    std::set<std::string> taken_;
    boost::json::array merged_;
    std::int64_t requestedPage_ = 1;
    std::int64_t pageSize_ = 20;
    std::int64_t furtherPages_ = 0;
    bool first_ = true;
};

}  // namespace tavrin
