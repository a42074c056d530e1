#pragma once
#include "TAVRINMacRoutingCore/model/ProxyMode.hpp"
#include "TAVRINMacRoutingCore/routing/AccountRoutingSnapshot.hpp"
#include "TAVRINMacRoutingCore/routing/RoutingAction.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tavrin {

// Why the client's own routing sends a connection's destination where it does.
struct ConnectionRoutingDecision {
    AccountRoutingAction action = AccountRoutingAction::proxy;
    // "systemSafety", "nodeProtection", "globalMode", "tunMode", "builtInDirect",
    // "customRule" or "defaultAction".
    std::string reasonKind;
    std::string reasonDomain;  // the deciding account rule's display domain
    std::int64_t customRuleID = 0;
    bool allowsCustomRule = false;

    friend bool operator==(const ConnectionRoutingDecision&,
                           const ConnectionRoutingDecision&) = default;
};

// The hosts of the proxy nodes' own servers (addresses, TLS names, transport hosts of each node
// object and of its "protocols" entries), in routing form. Built once per change of the node
// lists, so each connection costs one lookup instead of a scan of every node.
class NodeEndpointIndex {
public:
    // Adds the endpoints of one node object and of every entry of its "protocols" array.
    void add(const boost::json::object& node);
    // Every element of the manifest's "nodes" array (non-objects add nothing).
    void addManifest(const boost::json::object& manifest);
    bool contains(std::string_view host) const;
    std::size_t size() const { return hosts_.size(); }

private:
    void addEndpointsOf(const boost::json::object& entry);
    std::unordered_set<std::string> hosts_;
};

struct ConnectionRoutingClassifier {
    // An IPv6 literal (any ":") or exactly four decimal labels of 0–255 ("10.0.0.1.nip.io" is a
    // name, not an address).
    static bool isIPAddress(std::string_view host);
    // 10/8, 127/8, 172.16/12, 192.168/16 and 198.18/16.
    static bool isPrivateSafetyIPv4(std::string_view host);
    // The first rule, in the snapshot's matching order, whose domain is the host or a parent
    // domain of it; null for none.
    static const AccountRoutingRule* matchedRule(const AccountRoutingSnapshot& routing,
                                                 std::string_view host);
    // `target` is the connection's host, `host` its domain (empty for an IP literal).
    static ConnectionRoutingDecision decide(ProxyMode mode, const AccountRoutingSnapshot& routing,
                                            const NodeEndpointIndex& nodes, std::string_view target,
                                            std::string_view host);
};

}  // namespace tavrin
