#pragma once
#include "TAVRINMacRoutingCore/scenes/ProtocolScene.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavrin {

// A scene's group without its names: the group type and the physical proxies it lists, in order.
struct ProtocolSceneGroupShape {
    ProtocolSceneGroupType type = ProtocolSceneGroupType::select;
    std::array<PhysicalProxyProtocol, 2> memberSlots{};
    std::size_t memberCount = 0;
    std::span<const PhysicalProxyProtocol> members() const {
        return {memberSlots.data(), memberCount};
    }
};

// Pure scene logic: the group of a node in a scene, which scenes a node supports, the health
// check of a fallback group and which protocol an automatic group is using. Any thread.
class ProtocolScenePolicy {
public:
    ProtocolScenePolicy() = delete;

    // All 9 scene and mode combinations, built once.
    static const std::unordered_set<ProtocolSceneModeCombination>& supportedCombinations();

    // "TAVRIN · <node> · <label>"; automatic = fallback [VLESS, Hysteria2], dedicated = select
    // [VLESS], game = select [Hysteria2]. Members are listed as given, empty ones included.
    static ProtocolScenePlan plan(ProtocolScene scene, std::string_view nodeName,
                                  const ProtocolScenePhysicalProxies& physical);
    // Only the group name of plan().
    static std::string groupName(ProtocolScene scene, std::string_view nodeName);
    // The same appended to `out`.
    static void appendGroupName(std::string& out, ProtocolScene scene, std::string_view nodeName);
    // The type and members of plan(), for callers that keep the names elsewhere.
    static ProtocolSceneGroupShape groupShape(ProtocolScene scene);

    static ProtocolScene effectiveScene(ProtocolScene requested, bool hasVLESSReality,
                                        bool hasHysteria2);
    static bool isAvailable(ProtocolScene scene, bool hasVLESSReality, bool hasHysteria2);
    // Types trimmed and lower-cased, blanks dropped; an empty list falls back to the legacy type
    // (itself "vless" when empty). "hysteria2" is the Hysteria2 side, anything else VLESS.
    static ProtocolSceneAvailability availability(const std::vector<std::string>& protocolTypes,
                                                  std::string_view legacyType);
    // "hysteria2" anywhere in the lower-cased name wins over "vless".
    static std::optional<PhysicalProxyProtocol> physicalProtocol(std::string_view proxyName);
    static std::optional<ProtocolSceneTransition> transition(std::string_view from,
                                                             std::string_view to);
    static ProtocolSceneHealthCheckProfile healthCheckProfile(bool isSelectedAutomaticGroup);
    static std::optional<std::string> automaticMonitoringBaseline(ProtocolScene scene,
                                                                  std::string_view nodeName);
};

}  // namespace tavrin
