#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace tavrin {

// Where a switch between modes stands, as the page shows it.
enum class ProxyModeSwitchPhase { idle, applying, active, failed, rollback };

inline constexpr std::array<ProxyModeSwitchPhase, 5> allProxyModeSwitchPhases{
    ProxyModeSwitchPhase::idle, ProxyModeSwitchPhase::applying, ProxyModeSwitchPhase::active,
    ProxyModeSwitchPhase::failed, ProxyModeSwitchPhase::rollback};

std::string_view rawValue(ProxyModeSwitchPhase phase);
std::optional<ProxyModeSwitchPhase> proxyModeSwitchPhaseFromRawValue(std::string_view raw);

}  // namespace tavrin
