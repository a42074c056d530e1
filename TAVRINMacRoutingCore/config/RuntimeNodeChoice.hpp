#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::config {

// The nodes of a start's document, the node it runs and the scene that node can honour.
class RuntimeNodeChoice {
public:
    RuntimeNodeChoice() = delete;

    // The manifest's "nodes" objects (empty ones dropped) as nodes with an empty group; the
    // fallback alone when there are none; then uniqueNodes.
    static std::vector<ProxyNode> manifestNodes(const boost::json::object& manifest,
                                                const std::optional<ProxyNode>& fallback);
    // The manifest's "nodes" objects (empty ones dropped) as nodes (copied), their defaults in
    // `language`, in the list's order; no fallback and no uniqueNodes.
    static std::vector<ProxyNode> listedNodes(const boost::json::object& manifest,
                                              std::string_view language);
    // Drops nodes with an empty name and every later node of a name already kept: each proxy
    // and group of the document is named after its node.
    static std::vector<ProxyNode> uniqueNodes(std::vector<ProxyNode> nodes);
    // The first node matching the selected node's id or name, else the first node; nothing for
    // an empty list.
    static std::optional<ProxyNode> selectRuntimeNode(const std::vector<ProxyNode>& nodes,
                                                      const std::optional<ProxyNode>& selected);

    // A node whose "sceneEligible" reads false runs only the automatic scene. Otherwise
    // automatic becomes dedicated or game when the node has only one physical proxy, dedicated
    // needs the VLESS proxy and game the Hysteria2 one. A refusal is "Runtime" code 8.
    static Result<ProtocolScene> effectiveProtocolSceneForStart(ProtocolScene requested,
                                                                const ProxyNode& node);
    // The same with the language of the error given (empty: the current language).
    static Result<ProtocolScene> effectiveProtocolSceneForStart(ProtocolScene requested,
                                                                const ProxyNode& node,
                                                                std::string_view language);

    static Error sceneNotSupported(std::string_view language);
};

}  // namespace tavrin::config
