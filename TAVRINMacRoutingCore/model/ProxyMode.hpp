#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The connection mode the user chose; exchanged with the page and the settings by raw value.
enum class ProxyMode { rule, global, tun };

inline constexpr std::array<ProxyMode, 3> allProxyModes{ProxyMode::rule, ProxyMode::global,
                                                        ProxyMode::tun};

std::string_view rawValue(ProxyMode mode);
// Exactly a raw value (case-sensitive, untrimmed), else nothing.
std::optional<ProxyMode> proxyModeFromRawValue(std::string_view raw);
// The catalogue label of the mode ("Smart Rules", ...) in `language`.
std::string localizedModeLabel(ProxyMode mode, std::string_view language);

}  // namespace tavrin
