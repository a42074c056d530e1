/*
 * Converts scenes to their raw text and back, with the switch as the one table for both
 * directions.
 */
#include "TAVRINMacRoutingCore/model/ProtocolScene.hpp"

namespace tavrin {

std::string_view rawValue(ProtocolScene scene) {
    switch (scene) {
        case ProtocolScene::automatic:
            return "automatic";
        case ProtocolScene::dedicated:
            return "dedicated";
        case ProtocolScene::game:
            return "game";
    }
    // Reached only by a value outside the enumerators.
    return "automatic";
}

std::optional<ProtocolScene> protocolSceneFromRawValue(std::string_view raw) {
    // A scene missing from allProtocolScenes would never be found here.
    for (const auto scene : allProtocolScenes) {
        if (rawValue(scene) == raw) return scene;
    }
    return std::nullopt;
}

}  // namespace tavrin
