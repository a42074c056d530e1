#include "TAVRINMac/runtime/RuntimeNodeSelection.hpp"

#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

namespace tavrin::runtime {

// The start's choice lives with the other start rules of the logic library.
std::optional<ProxyNode> selectRuntimeNode(const std::vector<ProxyNode>& nodes,
                                           const std::optional<ProxyNode>& selectedNode) {
    return config::RuntimeNodeChoice::selectRuntimeNode(nodes, selectedNode);
}

std::shared_ptr<const std::vector<ProxyNode>> RuntimeManager::runtimeNodes(
    const SharedManifest& manifest, const std::optional<ProxyNode>& fallback, KeptNodes& released) {
    // The language the nodes' defaults are written in, as ProxyNode::from reads it.
    std::string lang = currentLanguage();
    // The kept manifest is held here, so its address cannot come back as another's.
    if (!keptNodes_.nodes || keptNodes_.manifest != manifest || keptNodes_.language != lang) {
        static const boost::json::object none;
        auto listed = config::RuntimeNodeChoice::listedNodes(manifest ? *manifest : none, lang);
        const bool listedNone = listed.empty();
        auto nodes = std::make_shared<const std::vector<ProxyNode>>(
            config::RuntimeNodeChoice::uniqueNodes(std::move(listed)));
        released = std::exchange(
            keptNodes_, KeptNodes{manifest, std::move(lang), std::move(nodes), listedNone});
    }
    // As RuntimeNodeChoice::manifestNodes: the fallback only for a list without node objects.
    if (!keptNodes_.listedNone || !fallback) return keptNodes_.nodes;
    return std::make_shared<const std::vector<ProxyNode>>(
        config::RuntimeNodeChoice::uniqueNodes({*fallback}));
}

}  // namespace tavrin::runtime
