#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"

#include "TAVRINMacRoutingCore/common/NameIndex.hpp"
#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <cstdint>
#include <type_traits>

namespace tavrin::config {

namespace {

// The manifest's node objects (empty ones and other values left out) as nodes: copied from a
// manifest the caller keeps, moved out of one it handed over.
template <class Manifest>
std::vector<ProxyNode> listedNodes(Manifest& manifest, std::optional<std::string> language = {}) {
    std::vector<ProxyNode> nodes;
    auto* list = manifest.if_contains("nodes");
    if (list == nullptr || !list->is_array()) return nodes;
    nodes.reserve(list->get_array().size());
    // The defaults' language is looked up once for the list, not for each node that needs one.
    for (auto& item : list->get_array()) {
        if (!item.is_object() || item.get_object().empty()) continue;
        if (!language) language = currentLanguage();
        if constexpr (std::is_const_v<Manifest>) {
            nodes.push_back(ProxyNode::from(item.get_object(), "", *language));
        } else {
            nodes.push_back(ProxyNode::from(std::move(item.get_object()), "", *language));
        }
    }
    return nodes;
}

}  // namespace

std::vector<ProxyNode> RuntimeNodeChoice::manifestNodes(const boost::json::object& manifest,
                                                        const std::optional<ProxyNode>& fallback) {
    auto nodes = listedNodes(manifest);
    if (nodes.empty() && fallback) nodes.push_back(*fallback);
    return uniqueNodes(std::move(nodes));
}

std::vector<ProxyNode> RuntimeNodeChoice::manifestNodes(boost::json::object&& manifest,
                                                        const std::optional<ProxyNode>& fallback) {
    auto nodes = listedNodes(manifest);
    if (nodes.empty() && fallback) nodes.push_back(*fallback);
    return uniqueNodes(std::move(nodes));
}

std::vector<ProxyNode> RuntimeNodeChoice::listedUniqueNodes(const boost::json::object& manifest,
                                                            std::string_view language) {
    return uniqueNodes(listedNodes(manifest, std::string(language)));
}

std::vector<ProxyNode> RuntimeNodeChoice::uniqueNodes(std::vector<ProxyNode> nodes) {
    // Which to keep is settled first, on views of the names that stay where they are; then the
    // kept ones close up in place.
    std::vector<bool> keep(nodes.size(), false);
    {
        NameIndex seen;
        seen.reserve(nodes.size());
        for (std::uint32_t i = 0; i < nodes.size(); ++i) {
            if (!nodes[i].name.empty()) keep[i] = seen.insert(nodes[i].name, i);
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!keep[i]) continue;
        if (kept != i) nodes[kept] = std::move(nodes[i]);
        ++kept;
    }
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
    return nodes;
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
