#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"

#include "TAVRINMacRoutingCore/config/ProxyEntryRenderer.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

namespace tavrin::config {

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
