#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::standins::core {

using ProxyUUID = std::array<std::uint8_t, 16>;

// A VLESS or VMess id as the real core reads it: a UUID in its 8-4-4-4-12 text or as its 32 hex
// digits (either case), or any other text of 1 to 30 bytes, which stands for the name-based UUID
// (version 5, the nil namespace) of that text. Anything else (empty, or longer and not a UUID) is
// no id.
std::optional<ProxyUUID> proxyUUIDFromText(std::string_view text);

}  // namespace tavrin::standins::core
