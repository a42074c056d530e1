#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"

#include "TAVRINMacRoutingCore/common/NameIndex.hpp"
#include "TAVRINMacRoutingCore/concurrency/PartCrew.hpp"
#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace tavrin::config {

std::vector<ProxyNode> RuntimeNodeChoice::listedNodes(const boost::json::object& manifest,
                                                      std::string_view language) {
    std::vector<const boost::json::object*> objects;
    if (const auto* list = manifest.if_contains("nodes"); list != nullptr && list->is_array()) {
        objects.reserve(list->get_array().size());
        for (const auto& item : list->get_array()) {
            if (item.is_object() && !item.get_object().empty())
                objects.push_back(&item.get_object());
        }
    }
    // Thousands of node objects are copied and read in slices side by side; each node is
    // read on its own, so the slices give the nodes the list would give in one pass.
    std::vector<ProxyNode> nodes(objects.size());
    const std::string code(language);
    const auto read = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) nodes[i] = ProxyNode::from(*objects[i], "", code);
    };
    constexpr std::size_t sliceAtLeast = 1024;
    const std::size_t slices =
        std::clamp<std::size_t>(objects.size() / sliceAtLeast, 1,
                                std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    const std::size_t size = (objects.size() + slices - 1) / slices;
    concurrency::PartCrew::run(slices, slices - 1, [&](std::size_t slice) {
        const std::size_t begin = std::min(objects.size(), slice * size);
        read(begin, std::min(objects.size(), begin + size));
    });
    return nodes;
}

std::vector<ProxyNode> RuntimeNodeChoice::manifestNodes(const boost::json::object& manifest,
                                                        const std::optional<ProxyNode>& fallback) {
    auto nodes = listedNodes(manifest, currentLanguage());
    if (nodes.empty() && fallback) nodes.push_back(*fallback);
    return uniqueNodes(std::move(nodes));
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
