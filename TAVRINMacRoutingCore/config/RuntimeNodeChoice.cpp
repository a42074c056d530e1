#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"

#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <unordered_set>

namespace tavrin::config {

std::vector<ProxyNode> RuntimeNodeChoice::manifestNodes(const boost::json::object& manifest,
                                                        const std::optional<ProxyNode>& fallback) {
    std::vector<ProxyNode> nodes;
    for (const auto& item : json::asArray(manifest.if_contains("nodes"))) {
        const auto& object = json::asObject(item);
        if (object.empty()) continue;
        nodes.push_back(ProxyNode::from(object, ""));
    }
    if (nodes.empty() && fallback) nodes.push_back(*fallback);
    return uniqueNodes(std::move(nodes));
}

std::vector<ProxyNode> RuntimeNodeChoice::uniqueNodes(std::vector<ProxyNode> nodes) {
    std::unordered_set<std::string> names;
    std::vector<ProxyNode> kept;
    kept.reserve(nodes.size());
    for (auto& node : nodes) {
        if (node.name.empty() || !names.insert(node.name).second) continue;
        kept.push_back(std::move(node));
    }
    return kept;
}

std::optional<ProxyNode> RuntimeNodeChoice::selectRuntimeNode(
    const std::vector<ProxyNode>& nodes, const std::optional<ProxyNode>& selected) {
    if (nodes.empty()) return std::nullopt;
    if (!selected) return nodes.front();
    for (const auto& node : nodes) {
        if (node.id == selected->id || node.name == selected->name) return node;
    }
    return nodes.front();
}

Error RuntimeNodeChoice::sceneNotSupported(std::string_view language) {
    const std::string code = language.empty() ? currentLanguage() : std::string(language);
    return Error("Runtime", 8, localizedText(code, UserText::runtimeNodeLacksSceneProtocol));
}

Result<ProtocolScene> RuntimeNodeChoice::effectiveProtocolSceneForStart(ProtocolScene requested,
                                                                        const ProxyNode& node) {
    return effectiveProtocolSceneForStart(requested, node, {});
}

Result<ProtocolScene> RuntimeNodeChoice::effectiveProtocolSceneForStart(ProtocolScene requested,
                                                                        const ProxyNode& node,
                                                                        std::string_view language) {
    const boost::json::value* eligible = node.raw.if_contains("sceneEligible");
    if (eligible != nullptr && !json::boolValue(eligible)) {
        if (requested == ProtocolScene::automatic) return ProtocolScene::automatic;
        return sceneNotSupported(language);
    }
    const PhysicalProxySlots slots = ProxyEntryRenderer::physicalProxySlots(node);
    const bool vless = slots.vless != nullptr;
    const bool hysteria2 = slots.hysteria2 != nullptr;
    switch (requested) {
        case ProtocolScene::automatic:
            if (vless && hysteria2) return ProtocolScene::automatic;
            if (vless) return ProtocolScene::dedicated;
            if (hysteria2) return ProtocolScene::game;
            break;
        case ProtocolScene::dedicated:
            if (vless) return ProtocolScene::dedicated;
            break;
        case ProtocolScene::game:
            if (hysteria2) return ProtocolScene::game;
            break;
    }
    return sceneNotSupported(language);
}

}  // namespace tavrin::config
