#pragma once
#include <string_view>

namespace tavrin::platform_words {

// What the client calls its platform towards the service.
inline constexpr std::string_view platform = "linux";
// The source the usage and activation reports name.
inline constexpr std::string_view clientSource = "client-linux";

}  // namespace tavrin::platform_words
