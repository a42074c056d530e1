/*
 * Maps the scene, mode, group type and protocol enums to their raw text and back, and hashes a
 * scene and mode pair. For scenes and modes the reverse lookup runs through the list of all values
 * and compares each rawValue, so every spelling is written once. The group type and protocol
 * lookups spell their texts out a second time, and both places must change together. Matching is
 * exact, and unknown text gives nothing instead of a default.
 */
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"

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
    // Reached only by a value outside the enumerators, for instance from a cast.
    return "automatic";
}

std::optional<ProtocolScene> protocolSceneFromRawValue(std::string_view raw) {
    // A new scene has to be added to allProtocolScenes as well; otherwise it can be written out
    // but not read back.
    for (ProtocolScene scene : allProtocolScenes) {
        if (rawValue(scene) == raw) return scene;
    }
    return std::nullopt;
}

std::string_view localizedGroupLabel(ProtocolScene scene) {
    switch (scene) {
        case ProtocolScene::automatic:
            // The label is spelled as UTF-8 bytes, three for each character, so it does not depend
            // on the compiler's source encoding.
            return "\xE8\x87\xAA\xE5\x8A\xA8";  // 自动
        case ProtocolScene::dedicated:
            return "\xE4\xB8\x93\xE7\xBA\xBF";  // 专线
        case ProtocolScene::game:
            return "\xE6\xB8\xB8\xE6\x88\x8F";  // 游戏
    }
    return "\xE8\x87\xAA\xE5\x8A\xA8";
}

std::string_view rawValue(ConnectedProxyMode mode) {
    switch (mode) {
        case ConnectedProxyMode::rule:
            return "rule";
        case ConnectedProxyMode::global:
            return "global";
        case ConnectedProxyMode::tun:
            return "tun";
    }
    return "rule";
}

std::optional<ConnectedProxyMode> connectedProxyModeFromRawValue(std::string_view raw) {
    for (ConnectedProxyMode mode : allConnectedProxyModes) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

// Only fallback is tested, so a further enumerator would come out as "select" until it is handled
// here.
std::string_view rawValue(ProtocolSceneGroupType type) {
    return type == ProtocolSceneGroupType::fallback ? "fallback" : "select";
}

std::optional<ProtocolSceneGroupType> protocolSceneGroupTypeFromRawValue(std::string_view raw) {
    if (raw == "fallback") return ProtocolSceneGroupType::fallback;
    if (raw == "select") return ProtocolSceneGroupType::select;
    return std::nullopt;
}

std::string_view rawValue(PhysicalProxyProtocol protocol) {
    return protocol == PhysicalProxyProtocol::vlessReality ? "vlessReality" : "hysteria2";
}

// Case counts: "hysteria2" is found, while "Hysteria2", as used in proxy names, gives nothing.
std::optional<PhysicalProxyProtocol> physicalProxyProtocolFromRawValue(std::string_view raw) {
    if (raw == "vlessReality") return PhysicalProxyProtocol::vlessReality;
    if (raw == "hysteria2") return PhysicalProxyProtocol::hysteria2;
    return std::nullopt;
}

}  // namespace tavrin

std::size_t std::hash<tavrin::ProtocolSceneModeCombination>::operator()(
    const tavrin::ProtocolSceneModeCombination& value) const noexcept {
    // The scene's raw text first, then the mode's.
    const std::size_t scene = std::hash<std::string_view>{}(tavrin::rawValue(value.scene));
    const std::size_t mode = std::hash<std::string_view>{}(tavrin::rawValue(value.mode));
    // The mix treats its two inputs differently, so swapping the hashes generally changes the
    // result, which a plain XOR would not do. Equal pairs have equal raw texts and so equal
    // hashes, as unordered containers require.
    return scene ^ (mode + 0x9e3779b97f4a7c15ULL + (scene << 6) + (scene >> 2));
}
