#pragma once
#include "TAVRINMacRoutingCore/config/BlockWriter.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::config {

// The at most two physical proxies of a node: its primary entry (VLESS with REALITY for
// service nodes, or the single protocol of an own node) and its Hysteria2 entry.
struct PhysicalProxies {
    std::optional<ProxyNode> vless;
    std::optional<ProxyNode> hysteria2;
};

// Where a node's physical proxies come from, without copying anything: the protocol objects
// (inside the node's record, or the record itself) and the entry names.
struct PhysicalProxySlots {
    const boost::json::object* vless = nullptr;
    std::string_view vlessLabel;  // a literal
    const boost::json::object* hysteria2 = nullptr;
    std::string_view hysteria2Label;
    // The record's "sceneEligible" value, nullptr when it has none.
    const boost::json::value* sceneEligible = nullptr;
};

// A node's entries in the "proxies" section of the core configuration, one format per protocol.
class ProxyEntryRenderer {
public:
    ProxyEntryRenderer() = delete;

    // Every node yields at least one physical proxy: the first non-Hysteria2 protocol object
    // fills `vless`, the last Hysteria2 object `hysteria2`; without usable protocol objects the
    // node record itself is the one protocol object.
    static PhysicalProxies protocolPhysicalProxies(const ProxyNode& node);
    static PhysicalProxySlots physicalProxySlots(const ProxyNode& node);
    // "<node> · <label>".
    static std::string physicalProxyName(std::string_view nodeName, std::string_view label);

    // The entry of one physical proxy (first line indented by two spaces). Nothing when one of
    // its values cannot be written: text that is not UTF-8, or a number that is not finite
    // within the 64-bit integer range.
    static std::optional<std::string> renderProxy(const ProxyNode& physical);
    // The same from a protocol object and the entry's name, appended to `out`; `out` is left
    // as it was when it fails.
    static bool appendProxy(std::string& out, const boost::json::object& protocol,
                            std::string_view name);
    // The same with the name already in its quoted form, as appendQuoted writes it.
    static bool appendProxyWithQuotedName(std::string& out, const boost::json::object& protocol,
                                          std::string_view quotedName);
    // The same through a block writer (large outputs); what was written is taken back when it
    // fails.
    static bool appendProxyWithQuotedName(BlockWriter& out, const boost::json::object& protocol,
                                          std::string_view quotedName);
    // The same, and false as well for a protocol object without an endpoint (hasEndpoint), read
    // in the same pass over its members; `server` receives its "server" value (nullptr when it
    // has none).
    static bool appendEndpointProxyWithQuotedName(BlockWriter& out,
                                                  const boost::json::object& protocol,
                                                  std::string_view quotedName,
                                                  const boost::json::value*& server);

    // Whether the protocol object names a server (a non-empty text) and a port the core takes
    // (1 to 65535); the core refuses the whole document over one entry without them.
    static bool hasEndpoint(const boost::json::object& protocol);

    // The WebSocket, gRPC, ALPN and certificate lines of a protocol object, each beginning with
    // a line feed; empty when none applies.
    static std::optional<std::string> renderTransportOptions(const boost::json::object& protocol);
};

}  // namespace tavrin::config
