/*
 * Turns entry names back into node names: add() records a node's entries under the names the
 * renderer gives them, and nodeOf() looks one up.
 */
#include "TAVRINMacRoutingCore/connectionlog/ProxyEntryNodeNames.hpp"

#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"

namespace tavrin {

void ProxyEntryNodeNames::add(const ProxyNode& node) {
    if (node.name.empty()) return;
    const auto slots = config::ProxyEntryRenderer::physicalProxySlots(node);
    if (slots.vless != nullptr) {
        // The first node to claim an entry name keeps it.
        nodes_.try_emplace(
            config::ProxyEntryRenderer::physicalProxyName(node.name, slots.vlessLabel), node.name);
    }
    if (slots.hysteria2 != nullptr) {
        nodes_.try_emplace(
            config::ProxyEntryRenderer::physicalProxyName(node.name, slots.hysteria2Label),
            node.name);
    }
}

// The view points into the table or into the caller's text, so it must not outlive either.
std::string_view ProxyEntryNodeNames::nodeOf(std::string_view entry) const {
    if (nodes_.empty()) return entry;
    const auto found = nodes_.find(entry);
    return found == nodes_.end() ? entry : std::string_view(found->second);
}

}  // namespace tavrin
