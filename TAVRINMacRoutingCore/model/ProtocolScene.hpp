#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace tavrin {

// The protocol scene the user chose: which kind of node group the core prefers.
enum class ProtocolScene { automatic, dedicated, game };

inline constexpr std::array<ProtocolScene, 3> allProtocolScenes{
    ProtocolScene::automatic, ProtocolScene::dedicated, ProtocolScene::game};

std::string_view rawValue(ProtocolScene scene);
// Exactly a raw value (case-sensitive, untrimmed), else nothing.
std::optional<ProtocolScene> protocolSceneFromRawValue(std::string_view raw);

}  // namespace tavrin
