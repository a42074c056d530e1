#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <cstddef>
#include <string_view>

namespace tavrin::helper {

// Decides whether a configuration the app sent may be run as root.
struct TunConfiguration {
    static constexpr std::size_t maxBytes = 4u * 1024u * 1024u;
    // Fails with invalidConfiguration.
    static Status validate(std::string_view configuration);
};

}  // namespace tavrin::helper
