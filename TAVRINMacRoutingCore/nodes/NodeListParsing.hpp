#pragma once
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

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

}  // namespace tavrin
