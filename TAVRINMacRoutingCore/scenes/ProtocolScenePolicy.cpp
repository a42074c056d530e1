/*
 * Decides what a protocol scene means for the core's proxy groups: the group's name, type and
 * members, and whether a node can serve the scene. The protocol types listed for a node become two
 * flags, from which the effective scene and its availability follow; plan then joins a scene's
 * shape with the node's physical proxy names. Once a group runs, the names of its members are read
 * back into protocols to spot a switch between them. Building and reading names both rely on the
 * words VLESS and Hysteria2, so these must stay recognisable.
 */
#include "TAVRINMacRoutingCore/scenes/ProtocolScenePolicy.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <set>

namespace tavrin {

const std::unordered_set<ProtocolSceneModeCombination>&
ProtocolScenePolicy::supportedCombinations() {
    // Built once on first use, which C++ makes thread-safe, and kept for the rest of the program,
    // so the returned reference stays valid. Three scenes and three modes give nine entries.
    static const std::unordered_set<ProtocolSceneModeCombination> combinations = [] {
        std::unordered_set<ProtocolSceneModeCombination> all;
        for (ProtocolScene scene : allProtocolScenes) {
            for (ConnectedProxyMode mode : allConnectedProxyModes) all.insert({scene, mode});
        }
        return all;
    }();
    return combinations;
}

std::string ProtocolScenePolicy::groupName(ProtocolScene scene, std::string_view nodeName) {
    std::string name;
    appendGroupName(name, scene, nodeName);
    return name;
}

// Appends to out without clearing it, so a caller can reuse one buffer. nodeName must not be a
// view into out, because reserve may move the buffer and leave the view dangling.
void ProtocolScenePolicy::appendGroupName(std::string& out, ProtocolScene scene,
                                          std::string_view nodeName) {
    const std::string_view label = localizedGroupLabel(scene);
    // 6 is the length of "TAVRIN", and each separator takes 4 bytes. For node "A" in the automatic
    // scene that makes 6 + 8 + 1 + 6 = 21 bytes, so the appends need no further allocation.
    out.reserve(out.size() + 6 + 2 * protocolSceneNameSeparator.size() + nodeName.size() +
                label.size());
    out += "TAVRIN";
    out += protocolSceneNameSeparator;
    out += nodeName;
    out += protocolSceneNameSeparator;
    out += label;
}

ProtocolSceneGroupShape ProtocolScenePolicy::groupShape(ProtocolScene scene) {
    switch (scene) {
        case ProtocolScene::automatic:
            // The order matters in a fallback group, where the core prefers the earlier healthy
            // member: VLESS first, Hysteria2 as the reserve. The last number must equal the count
            // of protocols listed.
            return {ProtocolSceneGroupType::fallback,
                    {PhysicalProxyProtocol::vlessReality, PhysicalProxyProtocol::hysteria2},
                    2};
        case ProtocolScene::dedicated:
            return {ProtocolSceneGroupType::select, {PhysicalProxyProtocol::vlessReality}, 1};
        case ProtocolScene::game:
            return {ProtocolSceneGroupType::select, {PhysicalProxyProtocol::hysteria2}, 1};
    }
    return {};
}

ProtocolScenePlan ProtocolScenePolicy::plan(ProtocolScene scene, std::string_view nodeName,
                                            const ProtocolScenePhysicalProxies& physical) {
    const ProtocolSceneGroupShape shape = groupShape(scene);
    ProtocolScenePlan plan;
    plan.groupName = groupName(scene, nodeName);
    plan.groupType = shape.type;
    plan.members.reserve(shape.memberCount);
    // Members follow the order of the shape, and their names are copied as given. Which protocols
    // the node really has is not checked here; isAvailable answers that.
    for (PhysicalProxyProtocol member : shape.members()) {
        plan.members.push_back(member == PhysicalProxyProtocol::vlessReality ? physical.vlessReality
                                                                             : physical.hysteria2);
    }
    return plan;
}

ProtocolScene ProtocolScenePolicy::effectiveScene(ProtocolScene requested, bool hasVLESSReality,
                                                  bool hasHysteria2) {
    // An explicit choice is kept even if the node lacks its protocol. Only automatic is narrowed:
    // with Hysteria2 alone it becomes game, and with both or neither it stays automatic.
    if (requested != ProtocolScene::automatic) return requested;
    if (hasVLESSReality && !hasHysteria2) return ProtocolScene::dedicated;
    if (!hasVLESSReality && hasHysteria2) return ProtocolScene::game;
    return ProtocolScene::automatic;
}

bool ProtocolScenePolicy::isAvailable(ProtocolScene scene, bool hasVLESSReality,
                                      bool hasHysteria2) {
    switch (scene) {
        case ProtocolScene::automatic:
            return hasVLESSReality || hasHysteria2;
        case ProtocolScene::dedicated:
            return hasVLESSReality;
        case ProtocolScene::game:
            return hasHysteria2;
    }
    return false;
}

// Trims and lowers each type before comparing, so {" Hysteria2 ", ""} yields only hasHysteria2.
ProtocolSceneAvailability ProtocolScenePolicy::availability(
    const std::vector<std::string>& protocolTypes, std::string_view legacyType) {
    std::set<std::string> types;
    for (const std::string& type : protocolTypes) {
        std::string normalized = text::lowercased(text::trimWhitespaceAndNewlines(type));
        if (!normalized.empty()) types.insert(std::move(normalized));
    }
    // The legacy type is used only when the list holds nothing but blanks or is empty; if it is
    // blank too, the node counts as VLESS.
    if (types.empty()) {
        std::string legacy = text::lowercased(text::trimWhitespaceAndNewlines(legacyType));
        types.insert(legacy.empty() ? std::string("vless") : std::move(legacy));
    }
    ProtocolSceneAvailability result;
    for (const std::string& type : types) {
        if (type == "hysteria2") {
            result.hasHysteria2 = true;
        } else {
            result.hasVLESSReality = true;
        }
    }
    return result;
}

std::optional<PhysicalProxyProtocol> ProtocolScenePolicy::physicalProtocol(
    std::string_view proxyName) {
    const std::string lower = text::lowercased(proxyName);
    // Searched first, so a name holding both words counts as Hysteria2: "vless-1 · Hysteria2" is
    // not mistaken for VLESS.
    if (lower.find("hysteria2") != std::string::npos) return PhysicalProxyProtocol::hysteria2;
    if (lower.find("vless") != std::string::npos) return PhysicalProxyProtocol::vlessReality;
    return std::nullopt;
}

std::optional<ProtocolSceneTransition> ProtocolScenePolicy::transition(std::string_view from,
                                                                       std::string_view to) {
    // An empty from means there is no earlier member to compare with, so a first observation is
    // not reported as a switch.
    if (from.empty() || from == to) return std::nullopt;
    const auto previous = physicalProtocol(from);
    const auto current = physicalProtocol(to);
    // Both names must be recognised and differ in protocol. "A · VLESS" to "A · Hysteria2" is a
    // transition; "A · VLESS" to "B · VLESS" is only a change of node.
    if (!previous || !current || *previous == *current) return std::nullopt;
    return ProtocolSceneTransition{*previous, *current};
}

ProtocolSceneHealthCheckProfile ProtocolScenePolicy::healthCheckProfile(
    bool isSelectedAutomaticGroup) {
    // The selected automatic group is checked every 15 seconds and not lazily, so that a failing
    // member is noticed soon; other groups use 300 seconds and lazy checks.
    if (isSelectedAutomaticGroup) return {15, false};
    return {300, true};
}

std::optional<std::string> ProtocolScenePolicy::automaticMonitoringBaseline(
    ProtocolScene scene, std::string_view nodeName) {
    // The result names the automatic group's first member, so it can serve as the from of
    // transition before any switch was seen: node "A" gives "A · VLESS".
    if (scene != ProtocolScene::automatic || nodeName.empty()) return std::nullopt;
    std::string name(nodeName);
    name += protocolSceneNameSeparator;
    name += "VLESS";
    return name;
}

}  // namespace tavrin
