#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The protocol scene the user chooses: which of a node's physical proxies the core may use and
// how it picks between them. Stored and exchanged by raw value.
enum class ProtocolScene { automatic, dedicated, game };

inline constexpr std::array<ProtocolScene, 3> allProtocolScenes{
    ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game};

std::string_view rawValue(ProtocolScene scene);
// Exactly a raw value, else nothing.
std::optional<ProtocolScene> protocolSceneFromRawValue(std::string_view raw);
// The label inside group names; the same text in every language, since the core sees it.
std::string_view localizedGroupLabel(ProtocolScene scene);

// The connection mode as the scene policy knows it.
enum class ConnectedProxyMode { rule, global, tun };

inline constexpr std::array<ConnectedProxyMode, 3> allConnectedProxyModes{
    ConnectedProxyMode::rule, ConnectedProxyMode::global, ConnectedProxyMode::tun};

std::string_view rawValue(ConnectedProxyMode mode);
std::optional<ConnectedProxyMode> connectedProxyModeFromRawValue(std::string_view raw);

struct ProtocolSceneModeCombination {
    ProtocolScene scene = ProtocolScene::automatic;
    ConnectedProxyMode mode = ConnectedProxyMode::rule;
    bool operator==(const ProtocolSceneModeCombination&) const = default;
};

// The raw text is the core's group type.
enum class ProtocolSceneGroupType { fallback, select };
std::string_view rawValue(ProtocolSceneGroupType type);
std::optional<ProtocolSceneGroupType> protocolSceneGroupTypeFromRawValue(std::string_view raw);

enum class PhysicalProxyProtocol { vlessReality, hysteria2 };
std::string_view rawValue(PhysicalProxyProtocol protocol);
std::optional<PhysicalProxyProtocol> physicalProxyProtocolFromRawValue(std::string_view raw);

// The names of one node's two physical proxy entries ("<node> · VLESS", "<node> · Hysteria2").
struct ProtocolScenePhysicalProxies {
    std::string vlessReality;
    std::string hysteria2;
    bool operator==(const ProtocolScenePhysicalProxies&) const = default;
};

// One proxy group of the core configuration.
struct ProtocolScenePlan {
    std::string groupName;
    ProtocolSceneGroupType groupType = ProtocolSceneGroupType::select;
    std::vector<std::string> members;
    bool operator==(const ProtocolScenePlan&) const = default;
};

struct ProtocolSceneAvailability {
    bool hasVLESSReality = false;
    bool hasHysteria2 = false;
    bool operator==(const ProtocolSceneAvailability&) const = default;
};

// The automatic group moved from one physical protocol to the other.
struct ProtocolSceneTransition {
    PhysicalProxyProtocol from = PhysicalProxyProtocol::vlessReality;
    PhysicalProxyProtocol to = PhysicalProxyProtocol::hysteria2;
    bool operator==(const ProtocolSceneTransition&) const = default;
};

struct ProtocolSceneHealthCheckProfile {
    int intervalSeconds = 300;
    bool lazy = true;
    bool operator==(const ProtocolSceneHealthCheckProfile&) const = default;
};

// " · ": a space, the middle dot U+00B7 and a space.
inline constexpr std::string_view protocolSceneNameSeparator = " \xC2\xB7 ";

}  // namespace tavrin

template <>
struct std::hash<tavrin::ProtocolSceneModeCombination> {
    std::size_t operator()(const tavrin::ProtocolSceneModeCombination& value) const noexcept;
};
