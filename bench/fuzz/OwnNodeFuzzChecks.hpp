#pragma once
// What every own node an importer hands out must hold, whatever the text: the checks the unit
// tests make of their fixtures, here over any input. A broken one aborts, which the fuzzer
// reports with the input.
#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeJSON.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tavrin::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds) {
    if (!holds) std::abort();
}

// The id is "own:" and 20 hexadecimal digits of the variant's digest, the port in range, the
// variant one `valid` keeps; the node's object goes through the core configuration's renderer.
inline void checkNodes(const std::vector<OwnNode>& nodes) {
    for (const auto& node : nodes) {
        require(node.id.size() == 24 && node.id.rfind("own:", 0) == 0);
        require(node.id.find_first_not_of("0123456789abcdef", 4) == std::string::npos);
        require(node.variant.port >= 1 && node.variant.port <= 65535);
        require(!node.variant.server.empty());
        require(OwnNodeImportParser::valid(node.variant).has_value());
        require(OwnNodeImportParser::makeNode(node.variant, node.name).id == node.id);
        const auto proxy = ProxyNode::from(tavrinJSONObject(node), "", "en");
        const auto physical = config::ProxyEntryRenderer::protocolPhysicalProxies(proxy);
        for (const auto* entry : {&physical.vless, &physical.hysteria2}) {
            if (*entry) (void)config::ProxyEntryRenderer::renderProxy(**entry);
        }
    }
}

}  // namespace tavrin::fuzz
