#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/model/ProxyNode.hpp"
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"

#include <string_view>

namespace tavrin::config {

// Which scene a start can honour on a node. Picking the nodes of the document and the node of
// a start from the manifest comes with the nodes work.
class RuntimeNodeChoice {
public:
    RuntimeNodeChoice() = delete;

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
